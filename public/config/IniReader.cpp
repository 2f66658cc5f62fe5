#include "IniReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace Vemo_Kel {

namespace {

class CFileDescriptor {
public:
    explicit CFileDescriptor(int fd) noexcept : m_fd(fd) {}
    ~CFileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// Hands every line of `fd` (line feed stripped) to `onLine`, the last one also when
// the file does not end with a line feed. Lines are assembled in one reused buffer, so
// the cost stays linear however long a line is. False on a read error.
template <class OnLine>
bool ForEachLine(int fd, OnLine&& onLine) {
    constexpr size_t kChunkSize = 64 * 1024;
    const std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    std::string line;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kChunkSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        const char* pos = chunk.get();
        const char* const end = pos + got;
        while (const void* lf = std::memchr(pos, '\n', static_cast<size_t>(end - pos))) {
            const char* const eol = static_cast<const char*>(lf);
            line.append(pos, eol);
            onLine(line);
            line.clear();
            pos = eol + 1;
        }
        line.append(pos, end);
    }
    if (!line.empty()) {
        onLine(line);
    }
    return true;
}

// Drops the first `mark` of `value` unless it opens the value: a carriage return left
// by a CRLF line end goes, a value that is nothing but one stays as it is.
void RemoveFirstUnlessLeading(std::string& value, char mark) noexcept {
    const size_t at = value.find(mark);
    if (at != std::string::npos && at != 0) {
        value.erase(at, 1);
    }
}

// The white space atoi skips (isspace in the C locale), wider than the trimming blanks.
bool IsNumberLeadSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// atoi's reading of `text`, saturated to the int32_t range instead of undefined.
int32_t ToInt32(const std::string& text) noexcept {
    const size_t size = text.size();
    size_t i = 0;
    while (i < size && IsNumberLeadSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // 2^31 is the largest magnitude either sign can need; capping there keeps the
    // accumulator far from overflow while later digits are still consumed.
    constexpr int64_t kMagnitudeCap = int64_t{1} << 31;
    int64_t magnitude = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kMagnitudeCap) {
            magnitude = kMagnitudeCap;
        }
    }
    if (negative) {
        return static_cast<int32_t>(-magnitude);  // -2^31 at the cap: exactly INT32_MIN
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(magnitude > kMax ? kMax : magnitude);
}

}  // namespace

CIniReader::CIniReader() = default;

CIniReader::~CIniReader() = default;

bool CIniReader::IsSpace(char c) noexcept {
    return c == ' ' || c == '\t';
}

void CIniReader::Trim(std::string& str) noexcept {
    size_t begin = 0;
    while (begin < str.size() && IsSpace(str[begin])) {
        ++begin;
    }
    if (begin == str.size()) {
        str.clear();
        return;
    }
    size_t end = str.size();
    while (IsSpace(str[end - 1])) {
        --end;
    }
    str.erase(end);
    str.erase(0, begin);
}

bool CIniReader::AnalyseLine(const std::string& line, std::string& section, std::string& key,
                             std::string& value) {
    if (line.empty()) {
        return false;
    }
    const size_t hash = line.find('#');
    if (hash == 0) {
        return false;
    }
    const size_t contentEnd = hash == std::string::npos ? line.size() : hash;

    // The brackets are looked for in the whole line: a bracket inside a comment or a
    // value still makes the line a header.
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    if (open != std::string::npos && close != std::string::npos) {
        if (close > open) {
            section.assign(line, open + 1, close - open - 1);
        } else {
            section.clear();
        }
        return true;
    }

    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals >= contentEnd) {
        return false;
    }
    std::string newKey(line, 0, equals);
    Trim(newKey);
    if (newKey.empty()) {
        return false;
    }
    std::string newValue(line, equals + 1, contentEnd - equals - 1);
    Trim(newValue);
    RemoveFirstUnlessLeading(newValue, '\r');
    RemoveFirstUnlessLeading(newValue, '\n');
    key = std::move(newKey);
    value = std::move(newValue);
    return true;
}

bool CIniReader::ReadConfig(const std::string& filename) noexcept {
    m_configMap.clear();
    try {
        const CFileDescriptor file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.Get() < 0) {
            return false;
        }
        // A directory opens on Linux and only fails at the first read; refuse it here.
        struct stat status {};
        if (::fstat(file.Get(), &status) != 0 || S_ISDIR(status.st_mode)) {
            return false;
        }

        std::string section;
        std::string key;
        std::string value;
        const bool readToEnd = ForEachLine(file.Get(), [&](const std::string& line) {
            if (AnalyseLine(line, section, key, value)) {
                if (key.empty()) {
                    m_configMap.try_emplace(section);
                } else {
                    m_configMap[section].insert_or_assign(std::move(key), std::move(value));
                }
            }
            key.clear();
            value.clear();
        });
        if (readToEnd) {
            return true;
        }
    } catch (...) {
        // Out of memory on a huge file: fall through and leave the reader empty.
    }
    m_configMap.clear();
    return false;
}

bool CIniReader::ReadCommon(const char* section, const char* item, std::string& refValue) {
    if (section == nullptr || item == nullptr) {
        return false;
    }
    const auto sectionIt = m_configMap.find(section);
    if (sectionIt == m_configMap.end()) {
        return false;
    }
    const auto itemIt = sectionIt->second.find(item);
    if (itemIt == sectionIt->second.end()) {
        return false;
    }
    refValue = itemIt->second;
    return true;
}

std::string CIniReader::ReadString(const char* section, const char* item, const char* defaultValue) {
    std::string value;
    if (ReadCommon(section, item, value)) {
        return value;
    }
    return defaultValue == nullptr ? std::string() : std::string(defaultValue);
}

int32_t CIniReader::ReadInt32(const char* section, const char* item, int32_t defaultValue) {
    std::string value;
    if (!ReadCommon(section, item, value)) {
        return defaultValue;
    }
    return ToInt32(value);
}

uint16_t CIniReader::ReadUInt16(const char* section, const char* item, uint16_t defaultValue) {
    std::string value;
    if (!ReadCommon(section, item, value)) {
        return defaultValue;
    }
    return static_cast<uint16_t>(static_cast<uint32_t>(ToInt32(value)));
}

}  // namespace Vemo_Kel
