/*
 * Formats log lines and writes them to the console and a log file, both from ordinary threads and
 * from signal handlers. WriteLog composes with stdio under the mutex, while SignalSafeWriteLog
 * builds the same layout by hand in a stack buffer and uses raw write calls. The two paths meet in
 * m_lineBusy, which keeps one line from cutting into another, in m_logFd, through which whichever
 * path opens the file first hands it to the other, and in m_utcOffsetSeconds, which spares the
 * handler a time-zone lookup.
 */
#include "CommonLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "DateType.h"

namespace Vemo_Kel {

namespace {

constexpr char LINE_TAIL[] = "\x1b[0m \n";  // reset sequence, blank, newline

struct LevelStyle {
    char tag;
    int colour;
};

LevelStyle StyleOf(ELOGLEVEL logLevel) {
    switch (logLevel) {
        case LOG_ERROR: return {'E', 31};
        case LOG_WARNING: return {'W', 33};
        case LOG_INFO: return {'I', 32};
        case LOG_DEBUG: return {'D', 37};
        case LOG_DEBUG_EX: return {'X', 34};
    }
    return {'N', 34};
}

bool IsConversion(char c) { return strchr("diouxXeEfFgGaAcspnm", c) != nullptr; }

// Cuts a caller's format to at most `room` bytes without leaving a directive
// half-written at the end, which printf would misread.
size_t FormatCut(const char* fmt, size_t room) {
    // Scanning stops one byte past the limit, enough to tell a fitting format from a longer one.
    // With "abc%5d" and room 5 the cut lands before the d, the directive at index 3 has no
    // conversion letter left, and 3 is returned, so only abc stays.
    size_t n = strnlen(fmt, room + 1);
    if (n <= room) {
        return n;
    }
    n = room;
    size_t i = 0;
    while (i < n) {
        if (fmt[i] != '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        if (j < n && fmt[j] == '%') {
            i = j + 1;
            continue;
        }
        while (j < n && !IsConversion(fmt[j])) {
            ++j;
        }
        if (j >= n) {
            return i;  // the directive at i runs past the cut
        }
        i = j + 1;
    }
    return n;
}

// ---- async-signal-safe formatting helpers -------------------------------------

struct SafeBuf {
    char* p;
    size_t cap;
    size_t len = 0;
    void Put(char c) {
        // Excess characters are dropped and len stays below cap, so p[len] is a valid place for a
        // terminator. Put itself writes none.
        if (len + 1 < cap) {
            p[len++] = c;
        }
    }
    void Put(const char* s) {
        while (s != nullptr && *s != '\0') {
            Put(*s++);
        }
    }
    void PutUnsigned(unsigned long v, int minDigits) {
        // Digits come out lowest first and are emitted in reverse: 7 with minDigits 2 is stored as
        // 7, 0 and written as 07. The do loop gives zero its one digit, and 24 places hold any
        // 64-bit value.
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 && n < 24);
        while (n < minDigits && n < 24) {
            digits[n++] = '0';
        }
        while (n > 0) {
            Put(digits[--n]);
        }
    }
    void PutSigned(long v) {
        if (v < 0) {
            Put('-');
            // Negating in unsigned arithmetic stays defined for the most negative long, where -v
            // would overflow.
            PutUnsigned(0ul - static_cast<unsigned long>(v), 1);
        } else {
            PutUnsigned(static_cast<unsigned long>(v), 1);
        }
    }
};

struct CivilTime {
    long year;
    unsigned month, day, hour, minute, second;
};

// Local calendar time from seconds since the epoch and a UTC offset, without the
// time-zone machinery (which takes locks): days-to-civil over the proleptic calendar.
CivilTime ToCivil(long long t) {
    long long days = t / 86400;
    long long secs = t % 86400;
    // Division truncates towards zero, so times before the epoch need a step back: t = -1 gives
    // day 0 and second -1, corrected to day -1 and second 86399, which is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March, which puts the leap day at the end of the counted year. For t
    // = 0, doy is 306, mp 10, d 1 and m 1; January and February belong to the next calendar year,
    // hence the added 1 that turns 1969 into 1970.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    CivilTime c{};
    c.year = static_cast<long>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    c.month = static_cast<unsigned>(m);
    c.day = static_cast<unsigned>(d);
    c.hour = static_cast<unsigned>(secs / 3600);
    c.minute = static_cast<unsigned>(secs / 60 % 60);
    c.second = static_cast<unsigned>(secs % 60);
    return c;
}

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        // A short write is continued from where it stopped; an error or a zero result drops the
        // rest.
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

CCommonLog& CCommonLog::GetInstance() {
    static CCommonLog instance;
    return instance;
}

CCommonLog::CCommonLog()
    : m_logLevel(DEFAULT_LOG_LEVEL), m_logHandler(nullptr), m_lineBusy(false), m_logFd(-1), m_utcOffsetSeconds(0) {
    // The offset is read here so that a signal line written before any WriteLog call already has
    // local time; localtime_r may take locks and has no place in a handler.
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    m_utcOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
}

void CCommonLog::SetLogLevel(ELOGLEVEL logLevel) {
    std::lock_guard<std::mutex> guard(m_mutexLog);
    m_logLevel.store(logLevel, std::memory_order_relaxed);
}

void CCommonLog::_LevelPrefix(ELOGLEVEL logLevel, char (&prefix)[32]) {
    const LevelStyle style = StyleOf(logLevel);
    memset(prefix, 0, sizeof(prefix));
    snprintf(prefix, sizeof(prefix), "\x1b[%d;1m [%c]", style.colour, style.tag);
}

void CCommonLog::_EnterLine() {
    // WriteLog calls this with m_mutexLog held, so the flag can only be in the hands of a signal
    // handler.
    while (m_lineBusy.exchange(true, std::memory_order_acquire)) {
        // A signal handler on another thread is writing its line: a few syscalls.
    }
}

void CCommonLog::_LeaveLine() { m_lineBusy.store(false, std::memory_order_release); }

bool CCommonLog::_OpenFileLocked(const struct tm& when) {
    char name[FILE_NAME_SIZE];
    memset(name, 0, sizeof(name));
    snprintf(name, sizeof(name), "vemo_kel_%04d%02d%02d_%02d%02d%02d.log", when.tm_year + 1900, when.tm_mon + 1,
             when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    const int fd = m_logFd.load(std::memory_order_relaxed);
    // A signal handler may have opened the file first; adopt its descriptor.
    m_logHandler = fd >= 0 ? fdopen(fd, "a") : fopen(name, "a");
    if (m_logHandler == nullptr) {
        fprintf(stdout, "fopen: %s failed\n", name);
        fflush(stdout);
        return false;
    }
    // Publishing the descriptor lets the signal path write to the same file without touching the
    // FILE object, whose functions are not async-signal-safe.
    m_logFd.store(fileno(m_logHandler), std::memory_order_relaxed);
    return true;
}

void CCommonLog::WriteLog(ELOGLEVEL logLevel, const char* fmt, ...) {
    if ((m_logLevel.load(std::memory_order_relaxed) & logLevel) == 0 || fmt == nullptr) {
        return;
    }
    char prefix[32];
    _LevelPrefix(logLevel, prefix);

    const time_t now = CSystemClock::NowTimeT();
    struct tm local {};
    localtime_r(&now, &local);
    m_utcOffsetSeconds.store(local.tm_gmtoff, std::memory_order_relaxed);
    const unsigned long threadId = static_cast<unsigned long>(pthread_self());

    // The line's own format: the stamp, then the caller's format, whose directives
    // are expanded once, below, with the caller's arguments.
    char lineFormat[LINE_FORMAT_SIZE];
    memset(lineFormat, 0, sizeof(lineFormat));
    int head = snprintf(lineFormat, sizeof(lineFormat), "%s [%04d%02d%02d][%02d:%02d:%02d][%lu] ", prefix,
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, threadId);
    if (head < 0) {
        return;
    }
    const size_t tail = sizeof(LINE_TAIL) - 1;
    // The tail and the terminator are set aside before the caller's text is measured, so even a
    // cut line ends with the colour reset and newline. The buffer was zeroed, which supplies the
    // terminator.
    const size_t room = sizeof(lineFormat) - 1 - static_cast<size_t>(head) - tail;
    const size_t cut = FormatCut(fmt, room);
    memcpy(lineFormat + head, fmt, cut);
    memcpy(lineFormat + head + cut, LINE_TAIL, tail);

    // Mutex first, then the flag: waiting threads block on the mutex instead of spinning, and a
    // handler looks only at the flag. Both stay held until the flushes are done.
    std::lock_guard<std::mutex> guard(m_mutexLog);
    _EnterLine();
    if (m_logHandler == nullptr && !_OpenFileLocked(local)) {
        _LeaveLine();
        return;
    }
    va_list args;
    va_start(args, fmt);
    // vfprintf consumes its argument list, so the second stream needs a copy taken before the
    // first call.
    va_list fileArgs;
    va_copy(fileArgs, args);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    vfprintf(stdout, lineFormat, args);
    vfprintf(m_logHandler, lineFormat, fileArgs);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    va_end(fileArgs);
    va_end(args);
    fflush(stdout);
    fflush(m_logHandler);
    _LeaveLine();
}

bool CCommonLog::SignalSafeWriteLog(ELOGLEVEL logLevel, const char* fmt, const char* s, const long* numbers,
                                    int count) {
    if ((m_logLevel.load(std::memory_order_relaxed) & logLevel) == 0 || fmt == nullptr) {
        return false;
    }
    // Never wait: if a writer (possibly the very thread this handler interrupted)
    // is inside its line, this line is skipped.
    if (m_lineBusy.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    // The clock seam reads clock_gettime, which is async-signal-safe.
    const long long now = static_cast<long long>(CSystemClock::NowTimeT());
    const CivilTime t = ToCivil(now + m_utcOffsetSeconds.load(std::memory_order_relaxed));

    char line[LINE_FORMAT_SIZE];
    SafeBuf out{line, sizeof(line)};
    const LevelStyle style = StyleOf(logLevel);
    out.Put("\x1b[");
    out.PutUnsigned(static_cast<unsigned long>(style.colour), 1);
    out.Put(";1m [");
    out.Put(style.tag);
    out.Put("] [");
    out.PutUnsigned(static_cast<unsigned long>(t.year), 4);
    out.PutUnsigned(t.month, 2);
    out.PutUnsigned(t.day, 2);
    out.Put("][");
    out.PutUnsigned(t.hour, 2);
    out.Put(':');
    out.PutUnsigned(t.minute, 2);
    out.Put(':');
    out.PutUnsigned(t.second, 2);
    out.Put("][");
    out.PutUnsigned(static_cast<unsigned long>(pthread_self()), 1);
    out.Put("] ");
    int next = 0;
    for (const char* f = fmt; *f != '\0'; ++f) {
        // Only these two directives are known; anything else, such as %5d, is copied as it stands.
        // Reading f[1] is valid on a final percent, where it is the terminator. Every %s receives
        // the same s, and a %d beyond count prints 0.
        if (f[0] == '%' && f[1] == 's') {
            out.Put(s);
            ++f;
        } else if (f[0] == '%' && f[1] == 'd') {
            out.PutSigned(next < count ? numbers[next] : 0);
            ++next;
            ++f;
        } else {
            out.Put(*f);
        }
    }
    out.Put(LINE_TAIL);

    // As for every line: the file first, and when it cannot be opened the console
    // gets only the fopen line and this line is written nowhere.
    int fd = m_logFd.load(std::memory_order_relaxed);
    if (fd < 0) {
        char name[FILE_NAME_SIZE];
        SafeBuf fileName{name, sizeof(name)};
        fileName.Put("vemo_kel_");
        fileName.PutUnsigned(static_cast<unsigned long>(t.year), 4);
        fileName.PutUnsigned(t.month, 2);
        fileName.PutUnsigned(t.day, 2);
        fileName.Put('_');
        fileName.PutUnsigned(t.hour, 2);
        fileName.PutUnsigned(t.minute, 2);
        fileName.PutUnsigned(t.second, 2);
        fileName.Put(".log");
        // SafeBuf writes no terminator, and both open and Put(name) below need one.
        name[fileName.len] = '\0';
        fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);  // as fopen creates it
        if (fd < 0) {
            char failed[FILE_NAME_SIZE + 32];
            SafeBuf message{failed, sizeof(failed)};
            message.Put("fopen: ");
            message.Put(name);
            message.Put(" failed\n");
            WriteAll(STDOUT_FILENO, failed, message.len);
            // Each return after the flag was taken must clear it, or later writers would spin in
            // _EnterLine without end.
            m_lineBusy.store(false, std::memory_order_release);
            return false;
        }
        // From here on _OpenFileLocked wraps this descriptor instead of opening a second file.
        m_logFd.store(fd, std::memory_order_relaxed);
    }
    WriteAll(STDOUT_FILENO, line, out.len);
    WriteAll(fd, line, out.len);
    m_lineBusy.store(false, std::memory_order_release);
    return true;
}

}  // namespace Vemo_Kel
