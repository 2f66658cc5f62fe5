// The half-day contract index file that lets a restart skip the snapshot.
//
// Where it lives. The file has a predictable name in a folder every local user can
// write, so it is never opened by name for writing: the writer creates a fresh file
// next to it (O_EXCL, O_NOFOLLOW) and renames it over the name, which replaces a
// planted link instead of following it, never shows a reader half a file, and leaves
// one whole file when two managers of the host write the same half-day at once. The
// reader refuses links, non-regular files and files that another user could have
// written.
//
// What it holds. A header line, then one entry line per table entry 0 .. highest
// contract number, line k for entry k, each ended by a line feed:
//
//     #gfex-contract-index,v2,lines=2,crc32=46650529
//     0,,,0,1.79769e+308,1.79769e+308,1.79769e+308,1.79769e+308
//     1,si2501,20240105,1234,13250,11255,12100,12110
//
// An entry line is number, name, trading day, open interest, rise limit, fall limit,
// previous settlement, previous close; an entry whose number was never learnt is
// written with number 0 and an empty name. The header counts the entry lines and
// carries the CRC-32 (zlib's) of every byte after its own line feed to the end of the
// file: the entry lines as written, line feeds included, as 8 lower-case hex digits.
// It has four comma pieces, so every reader of the format, which takes the lines of
// eight pieces or more and passes over the others, reads the entries as before. A
// file without the header (the format's first version, or another writer's) is read
// under the line rules alone.
//
// What is refused. A file is applied whole or not at all: the reader parses it into a
// scratch list, checks all of it, and only then touches the table, the highest
// number, the trading day and the registry. Refused, with one warning that says why:
// - under a header: a line count or checksum that does not match, a file that ends
//   inside a line, a line that is not an entry line; an unknown version or a header
//   that does not read as one;
// - in any file: an entry line whose number is neither its position nor 0 with an
//   empty name (an unlearnt entry), a number that is not a decimal, a name or trading
//   day holding a byte below 0x20 (the writer cannot have written it), more entry
//   lines than the table has entries, a header line below the first line.
// The other pieces read as they always have: numbers as by atoi, prices as by strtod,
// 0 where a piece is not a number.
//
// Prices. Written as the shortest text that reads back as the same double: the %g
// text of precision 6 when strtod gives the double back, else that of the smallest
// precision from 7 to 17 that does. A price of six significant digits or fewer so
// keeps the six-digit text it always had (13255.5, 1e+06). No value, the largest
// finite double, is written 1.79769e+308, and reading 1.79769e+308 gives the largest
// finite double back. A file's price of 1.79769e+308 or more (the 17-digit text of the
// largest double, a text too large for a double), and one that reads as infinite or
// not a number, is read as no value: nothing that is not finite reaches the card as a
// price. The writer writes every double that would read so (at or above 1.79769e+308,
// infinite, not a number) as no value, so what it writes reads back as written.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "ContractIndexFile.h"
#include "ContractIndexFileParser.h"
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;
using namespace Vemo_Kel::contract_index_file;

// Lines of the helpers below carry the name of the session method they serve.
#define INDEX_FILE_LOG(level, fmt, ...) \
    SESSION_LOG_AS("_ContractIndexOperator", level, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Room for the folder, "/.gfex_", the widest the date's three numbers can print, the
// half-day suffix and a temporary suffix.
constexpr size_t FILE_NAME_CAPACITY = CONTRACT_INDEX_DIRECTORY_MAX + 96;
using FileNameBuffer = char[FILE_NAME_CAPACITY];
using TempFileNameBuffer = char[FILE_NAME_CAPACITY + 16];  // the name, '.', eight characters

char g_indexDirectory[CONTRACT_INDEX_DIRECTORY_MAX + 1] = "/tmp";

// The name is fixed by the local calendar day and the side of 17:00 at the moment
// of the call, and by nothing else.
void BuildIndexFileName(FileNameBuffer& name) {
    const std::time_t now = CSystemClock::NowTimeT();
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr) {
        local = tm{};
    }
    snprintf(name, sizeof(name), "%s/.gfex_%04d%02d%02d%s", g_indexDirectory, local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour <= 16 ? "_am" : "_pm");
}

// ---- writing --------------------------------------------------------------------------

// The shortest text of v that strtod reads back as v (see the top of the file).
void FormatPrice(double v, char (&out)[32]) {
    if (ReadsAsNoValue(v)) {
        snprintf(out, sizeof(out), "%s", NO_VALUE_TEXT);
        return;
    }
    for (int precision = 6; precision < 17; ++precision) {
        snprintf(out, sizeof(out), "%.*g", precision, v);
        if (strtod(out, nullptr) == v) {
            return;
        }
    }
    snprintf(out, sizeof(out), "%.17g", v);  // 17 significant digits give back every double
}

// Buffered output to a descriptor that remembers the first failure.
class CIndexFileWriter {
public:
    explicit CIndexFileWriter(int fd) : m_fd(fd), m_used(0), m_failed(false) {}

    void Append(const char* text, size_t n) {
        if (n > sizeof(m_buffer) - m_used) {
            Flush();
        }
        if (n > sizeof(m_buffer)) {
            m_failed = true;  // a line never comes near the buffer's size
            return;
        }
        memcpy(m_buffer + m_used, text, n);
        m_used += n;
    }

    // true when every byte so far reached the file.
    bool Flush() {
        size_t done = 0;
        while (!m_failed && done < m_used) {
            const ssize_t w = write(m_fd, m_buffer + done, m_used - done);
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                m_failed = true;
            } else if (w == 0) {
                m_failed = true;
            } else {
                done += static_cast<size_t>(w);
            }
        }
        m_used = 0;
        return !m_failed;
    }

private:
    int m_fd;
    size_t m_used;
    bool m_failed;
    char m_buffer[64 * 1024];
};

// Eight characters that make the temporary file's name hard to guess; O_EXCL makes
// a clash harmless anyway (the caller tries another name).
void RandomSuffix(char (&suffix)[9]) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter = 0;
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
        uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (static_cast<uint64_t>(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
        for (unsigned char& b : bytes) {
            mix ^= mix >> 29;
            mix *= 0xBF58476D1CE4E5B9ull;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        suffix[i] = alphabet[bytes[i] % (sizeof(alphabet) - 1)];
    }
    suffix[8] = '\0';
}

// A new file next to `name`, created by this call; -1 when none could be made.
int CreateTemporaryFile(const FileNameBuffer& name, TempFileNameBuffer& tempName) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[9];
        RandomSuffix(suffix);
        snprintf(tempName, sizeof(tempName), "%s.%s", name, suffix);
        const int fd = open(tempName, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) {
            return -1;
        }
    }
    return -1;
}

// Writes the header and the lines of entries 0 .. last into fd; false when a byte
// did not reach the file. The header comes first but its checksum is known only
// once the lines are out: its eight hex digits go out as zeros and are written over
// at the end, before the file gets its name.
bool WriteIndexFileContent(int fd, const GfexInstrumentType* table, uint32_t last) {
    char header[96];
    const int headerPrefix = snprintf(header, sizeof(header), "%.*s,%.*s,lines=%u,crc32=",
                                      static_cast<int>(HEADER_TAG.size()), HEADER_TAG.data(),
                                      static_cast<int>(HEADER_VERSION.size()), HEADER_VERSION.data(), last + 1);
    snprintf(header + headerPrefix, sizeof(header) - static_cast<size_t>(headerPrefix), "00000000\n");

    CIndexFileWriter writer(fd);
    writer.Append(header, strlen(header));
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ok = true;
    for (uint32_t k = 0; k <= last; ++k) {
        const GfexInstrumentType& e = table[k];
        char prices[4][32];
        FormatPrice(e.RiseLimit, prices[0]);
        FormatPrice(e.FallLimit, prices[1]);
        FormatPrice(e.LastClearPrice, prices[2]);
        FormatPrice(e.LastClose, prices[3]);
        char line[256];
        const int n = snprintf(line, sizeof(line), "%u,%.19s,%.8s,%u,%s,%s,%s,%s\n", e.ContractID, e.ContractName,
                               e.TradeDate, e.InitOpenInterest, prices[0], prices[1], prices[2], prices[3]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) {
            ok = false;
            break;
        }
        writer.Append(line, static_cast<size_t>(n));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(line), static_cast<uInt>(n));
    }
    if (!writer.Flush() || !ok) {
        return false;
    }
    char digits[9];
    snprintf(digits, sizeof(digits), "%08lx", crc & 0xFFFFFFFFul);
    return pwrite(fd, digits, 8, headerPrefix) == 8;
}

// Writes the file of entries 0 .. maxContractNo (at most the table's last entry).
// 0 when the file was written, -1 (logged) when nothing was.
int32_t WriteIndexFile(const FileNameBuffer& fileName, const GfexInstrumentType* table, uint32_t maxContractNo) {
    if (maxContractNo == 0) {
        INDEX_FILE_LOG(LOG_WARNING, "maxContractNo is %u, not write contract index file %s", maxContractNo, fileName);
        return -1;
    }
    const uint32_t last = std::min(maxContractNo, LAST_CONTRACT_NO);
    // A text that would not come back as one piece of one line makes no file at all:
    // the next start learns the index from the snapshot rather than read a wrong one.
    for (uint32_t k = 0; k <= last; ++k) {
        const GfexInstrumentType& e = table[k];
        const int nameByte = UnwritableByte(e.ContractName, strnlen(e.ContractName, NAME_WRITTEN_MAX));
        const int dateByte = UnwritableByte(e.TradeDate, strnlen(e.TradeDate, DATE_WRITTEN_MAX));
        if (nameByte >= 0 || dateByte >= 0) {
            INDEX_FILE_LOG(LOG_WARNING,
                           "contract index file %s not written: the %s of contract number %u holds the byte 0x%02x, "
                           "which a piece of a line cannot carry",
                           fileName, nameByte >= 0 ? "name" : "trading day", k, nameByte >= 0 ? nameByte : dateByte);
            return -1;
        }
    }

    TempFileNameBuffer tempName;
    const int fd = CreateTemporaryFile(fileName, tempName);
    if (fd < 0) {
        INDEX_FILE_LOG(LOG_WARNING, "open contract index file failed %s", fileName);
        return -1;
    }
    bool ok = WriteIndexFileContent(fd, table, last);
    if (close(fd) != 0) {
        ok = false;
    }
    if (!ok || rename(tempName, fileName) != 0) {
        unlink(tempName);
        INDEX_FILE_LOG(LOG_WARNING, "open contract index file failed %s", fileName);
        return -1;
    }
    return 0;
}

// Opens the file, refuses one that cannot be trusted or is damaged, and leaves the
// accepted lines in `lines`. 0 when there is at least one; -1 (logged) otherwise.
int32_t ReadIndexFile(const FileNameBuffer& fileName, CIndexFileParser& parser) {
    // O_NONBLOCK: a FIFO planted at the name must not hang the start-up in open().
    const int fd = open(fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: it is a symbolic link", fileName);
        }
        INDEX_FILE_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }
    struct stat st {};
    bool refused = true;
    if (fstat(fd, &st) != 0) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: fstat failed: %s", fileName, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: not a regular file", fileName);
    } else if (st.st_uid != geteuid()) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: owned by uid %u, not by this user (uid %u)",
                       fileName, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: writable by group or others (mode %04o)",
                       fileName, static_cast<unsigned>(st.st_mode & 07777));
    } else {
        refused = false;
    }
    if (refused) {
        close(fd);
        INDEX_FILE_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }

    INDEX_FILE_LOG(LOG_INFO, "Load contract index from %s", fileName);
    const bool read = parser.Read(fd);
    const int readErrno = errno;
    close(fd);
    if (!read) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s ignored: read failed: %s", fileName, strerror(readErrno));
        INDEX_FILE_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }
    if (parser.Refusal() != nullptr) {
        INDEX_FILE_LOG(LOG_WARNING, "contract index file %s refused: %s", fileName, parser.Refusal());
        return -1;
    }
    if (parser.Lines().empty()) {
        INDEX_FILE_LOG(LOG_INFO, "contract index file available locally %s empty", fileName);
        return -1;
    }
    return 0;
}

// The one step of a read that changes the session: the accepted lines fill entries
// 0 .. n-1 and the registry, raise the highest contract number and set the trading
// day (that of the last line). The entries' other fields keep what they held.
void ApplyIndexFileLines(const std::vector<CIndexFileLine>& lines, CContractIndexLearner& index,
                         int32_t& tradingDay) {
    for (size_t k = 0; k < lines.size(); ++k) {
        index.LoadFileEntry(static_cast<uint32_t>(k), lines[k]);
    }
    tradingDay = COrvCharArray<DATE_CAPACITY>::BuffCast(index.Entry(static_cast<uint32_t>(lines.size() - 1)).TradeDate)
                     .ToInt32();
}

}  // namespace

namespace Vemo_Kel {

bool SetContractIndexDirectoryForTest(const char* directory) {
    if (directory == nullptr) {
        snprintf(g_indexDirectory, sizeof(g_indexDirectory), "%s", "/tmp");
        return true;
    }
    const size_t n = strnlen(directory, CONTRACT_INDEX_DIRECTORY_MAX + 1);
    if (n == 0 || n > CONTRACT_INDEX_DIRECTORY_MAX) {
        return false;
    }
    memcpy(g_indexDirectory, directory, n);
    g_indexDirectory[n] = '\0';
    return true;
}

}  // namespace Vemo_Kel

int32_t CVemoGfexMdApiImpl::_ContractIndexOperator(EFileOperatorType fileOperatorType) {
    FileNameBuffer fileName;
    BuildIndexFileName(fileName);

    if (fileOperatorType == FILE_WRITE) {
        return WriteIndexFile(fileName, m_GfexInsTable, m_contractIndex.MaxContractNo());
    }
    if (fileOperatorType != FILE_READ) {
        return 0;
    }
    CIndexFileParser parser;
    if (ReadIndexFile(fileName, parser) != 0) {
        return -1;
    }
    ApplyIndexFileLines(parser.Lines(), m_contractIndex, m_tradingDay);
    SESSION_LOG(LOG_INFO, "Load contract index from %s, tradingDay %d", fileName, m_tradingDay);
    return 0;
}
