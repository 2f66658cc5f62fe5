// The half-day contract index file that lets a restart skip the snapshot.
//
// The file lives under a predictable name in a folder every local user can write, so
// it is never opened by name for writing: the writer creates a fresh file next to it
// (O_EXCL, O_NOFOLLOW) and renames it over the name, which replaces a planted link
// instead of following it and never shows a reader half a file. The reader refuses
// links, non-regular files and files that another user could have written, and
// parses into a scratch list first so that a refused or empty file changes nothing.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ContractIndexFile.h"
#include "SessionLog.h"
#include "VemoGfexMdApiImpl.h"

using namespace Vemo_Kel;

namespace {

constexpr uint32_t LAST_CONTRACT_NO = CONTRACT_NO_MAX_LEVEL1 - 1;

// Room for the folder, "/.gfex_", the widest the date's three numbers can print, the
// half-day suffix and a temporary suffix.
constexpr size_t FILE_NAME_CAPACITY = CONTRACT_INDEX_DIRECTORY_MAX + 96;
using FileNameBuffer = char[FILE_NAME_CAPACITY];
using TempFileNameBuffer = char[FILE_NAME_CAPACITY + 16];  // the name, '.', eight characters

constexpr size_t DATE_CAPACITY = sizeof(GfexInstrumentType::TradeDate);     // 9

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

// Copies the text of src (at most capacity - 1 characters, up to its terminator) into
// dst and zero-fills the rest, so that no stale byte follows the terminator.
template <size_t N>
void CopyTextZeroFilled(char (&dst)[N], const char* src, size_t srcCapacity) {
    const size_t n = std::min(strnlen(src, srcCapacity), N - 1);
    memset(dst, 0, N);
    memcpy(dst, src, n);
}

// ---- writing --------------------------------------------------------------------------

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

// ---- reading --------------------------------------------------------------------------

// atoi's value cut to the 32 bits of an unsigned field. The writer prints the whole
// unsigned range; ToInt32 would cap what lies above INT32_MAX.
uint32_t UnsignedOf(const CSplitPieceType& piece) {
    return static_cast<uint32_t>(strtoll(piece.data(), nullptr, 10));
}

// One accepted line, kept aside until the whole file has been read.
using CIndexFileLine = ContractIndexFileEntry;

// Result of reading the file into the scratch list.
enum class EReadResult { OK, READ_FAILED };

class CIndexFileParser {
public:
    CIndexFileParser() : m_ignoredNumbers(0) {
        m_lines.reserve(256);
        m_pieces.reserve(16);
    }

    // Reads fd to its end, or until the table's capacity of lines has been accepted.
    EReadResult Read(int fd) {
        char chunk[16 * 1024];
        char line[CBufferType::Size()];
        size_t lineLen = 0;
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof(chunk));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return EReadResult::READ_FAILED;
            }
            if (got == 0) {
                break;
            }
            for (ssize_t i = 0; i < got; ++i) {
                const char c = chunk[i];
                if (c == '\n') {
                    line[lineLen] = '\0';
                    _Line(line);
                    lineLen = 0;
                    if (Full()) {
                        return EReadResult::OK;
                    }
                } else if (lineLen < sizeof(line) - 1) {
                    line[lineLen++] = c;  // characters past the line buffer's capacity are dropped
                }
            }
        }
        if (lineLen > 0) {
            line[lineLen] = '\0';
            _Line(line);
        }
        return EReadResult::OK;
    }

    bool Full() const { return m_lines.size() >= CONTRACT_NO_MAX_LEVEL1; }
    const std::vector<CIndexFileLine>& Lines() const { return m_lines; }
    uint32_t IgnoredNumbers() const { return m_ignoredNumbers; }

private:
    void _Line(const char* text) {
        if (Full()) {
            return;  // the table has no entry for it
        }
        CBufferType buffer;
        buffer.UnSafeCopyFrom(text);
        if (buffer.Length() == 0) {
            return;
        }
        m_pieces.clear();
        buffer.SplitByChar(m_pieces, ',');
        if (m_pieces.size() <= 7) {
            return;
        }
        CIndexFileLine entry;
        entry.ContractID = static_cast<uint32_t>(m_pieces[0].ToInt32());
        if (entry.ContractID > LAST_CONTRACT_NO) {
            ++m_ignoredNumbers;  // no table entry and no card table slot for it
            return;
        }
        CopyTextZeroFilled(entry.ContractName, m_pieces[1].data(), CSplitPieceType::Size());
        CopyTextZeroFilled(entry.TradeDate, m_pieces[2].data(), CSplitPieceType::Size());
        entry.InitOpenInterest = UnsignedOf(m_pieces[3]);
        entry.RiseLimit = m_pieces[4].ToDouble();
        entry.FallLimit = m_pieces[5].ToDouble();
        entry.LastClearPrice = m_pieces[6].ToDouble();
        entry.LastClose = m_pieces[7].ToDouble();
        m_lines.push_back(entry);
    }

    std::vector<CIndexFileLine> m_lines;
    std::vector<CSplitPieceType> m_pieces;
    uint32_t m_ignoredNumbers;
};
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
        const uint32_t maxContractNo = m_contractIndex.MaxContractNo();
        if (maxContractNo == 0) {
            SESSION_LOG(LOG_WARNING, "maxContractNo is %u, not write contract index file %s", maxContractNo,
                        fileName);
            return -1;
        }
        TempFileNameBuffer tempName;
        const int fd = CreateTemporaryFile(fileName, tempName);
        if (fd < 0) {
            SESSION_LOG(LOG_WARNING, "open contract index file failed %s", fileName);
            return -1;
        }
        bool ok = true;
        {
            CIndexFileWriter writer(fd);
            const uint32_t last = std::min(maxContractNo, LAST_CONTRACT_NO);
            for (uint32_t k = 0; k <= last; ++k) {
                const GfexInstrumentType& e = m_GfexInsTable[k];
                char line[256];
                // %g is the stream's default rendering of a double: six significant digits.
                const int n = snprintf(line, sizeof(line), "%u,%.19s,%.8s,%u,%g,%g,%g,%g\n", e.ContractID,
                                       e.ContractName, e.TradeDate, e.InitOpenInterest, e.RiseLimit, e.FallLimit,
                                       e.LastClearPrice, e.LastClose);
                if (n < 0 || static_cast<size_t>(n) >= sizeof(line)) {
                    ok = false;
                    break;
                }
                writer.Append(line, static_cast<size_t>(n));
            }
            ok = writer.Flush() && ok;
        }
        if (close(fd) != 0) {
            ok = false;
        }
        if (!ok || rename(tempName, fileName) != 0) {
            unlink(tempName);
            SESSION_LOG(LOG_WARNING, "open contract index file failed %s", fileName);
            return -1;
        }
        return 0;
    }

    if (fileOperatorType != FILE_READ) {
        return 0;
    }

    // O_NONBLOCK: a FIFO planted at the name must not hang the start-up in open().
    const int fd = open(fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            SESSION_LOG(LOG_WARNING, "contract index file %s ignored: it is a symbolic link", fileName);
        }
        SESSION_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }
    struct stat st {};
    bool refused = true;
    if (fstat(fd, &st) != 0) {
        SESSION_LOG(LOG_WARNING, "contract index file %s ignored: fstat failed: %s", fileName, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        SESSION_LOG(LOG_WARNING, "contract index file %s ignored: not a regular file", fileName);
    } else if (st.st_uid != geteuid()) {
        SESSION_LOG(LOG_WARNING, "contract index file %s ignored: owned by uid %u, not by this user (uid %u)",
                    fileName, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SESSION_LOG(LOG_WARNING, "contract index file %s ignored: writable by group or others (mode %04o)", fileName,
                    static_cast<unsigned>(st.st_mode & 07777));
    } else {
        refused = false;
    }
    if (refused) {
        close(fd);
        SESSION_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }

    SESSION_LOG(LOG_INFO, "Load contract index from %s", fileName);
    CIndexFileParser parser;
    const EReadResult readResult = parser.Read(fd);
    const int readErrno = errno;
    close(fd);
    if (readResult != EReadResult::OK) {
        SESSION_LOG(LOG_WARNING, "contract index file %s ignored: read failed: %s", fileName, strerror(readErrno));
        SESSION_LOG(LOG_INFO, "There is no contract index file available locally %s", fileName);
        return -1;
    }
    if (parser.IgnoredNumbers() > 0) {
        SESSION_LOG(LOG_WARNING, "contract index file %s: %u lines with a contract number above %u ignored", fileName,
                    parser.IgnoredNumbers(), LAST_CONTRACT_NO);
    }
    const std::vector<CIndexFileLine>& lines = parser.Lines();
    if (lines.empty()) {
        SESSION_LOG(LOG_INFO, "contract index file available locally %s empty", fileName);
        return -1;
    }

    for (size_t k = 0; k < lines.size(); ++k) {
        m_contractIndex.LoadFileEntry(static_cast<uint32_t>(k), lines[k]);
    }
    m_tradingDay = COrvCharArray<DATE_CAPACITY>::BuffCast(m_GfexInsTable[lines.size() - 1].TradeDate).ToInt32();
    SESSION_LOG(LOG_INFO, "Load contract index from %s, tradingDay %d", fileName, m_tradingDay);
    return 0;
}
