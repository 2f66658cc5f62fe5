// The bytes the logger writes: a line's head with its level tag, colour, stamp and
// thread, its tail, the log file's name; and the clock held through the library's
// seam so that the stamps are known in advance.
#pragma once

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <map>
#include <ostream>
#include <string>

#include "DateType.h"

namespace gfex_test {

// ---- what the logger writes ---------------------------------------------------------

// Holds the library's clock at t (seconds since the epoch) until the process ends.
inline std::time_t& HeldTime() {
    static std::time_t t = 0;
    return t;
}
inline Vemo_Kel::CSystemClock::time_point HeldClock() { return std::chrono::system_clock::from_time_t(HeldTime()); }
inline void HoldClock(std::time_t t) {
    HeldTime() = t;
    Vemo_Kel::CSystemClock::SetNowForTest(&HeldClock);
}

inline std::string ThisThread() { return std::to_string(static_cast<unsigned long>(pthread_self())); }

inline std::string LocalText(const char* fmt, std::time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof(buf), fmt, &local);
    return buf;
}
// "[YYYYMMDD][hh:mm:ss]" of a line, and the name of the file a first line at t opens.
inline std::string Stamp(std::time_t t) { return LocalText("[%Y%m%d][%H:%M:%S]", t); }
inline std::string LogFileName(std::time_t t) { return LocalText("vemo_kel_%Y%m%d_%H%M%S.log", t); }

struct Level {
    int level;
    char tag;
    int colour;
};
inline void PrintTo(const Level& lv, std::ostream* os) { *os << "level " << lv.level; }
constexpr Level kError{1, 'E', 31};
constexpr Level kWarning{2, 'W', 33};
constexpr Level kInfo{4, 'I', 32};
constexpr Level kDebug{8, 'D', 37};
constexpr Level kDebugEx{16, 'X', 34};

const std::string kLineTail = "\x1b[0m \n";
inline std::string LineHead(const Level& lv, const std::string& stamp, const std::string& tid) {
    return "\x1b[" + std::to_string(lv.colour) + ";1m [" + std::string(1, lv.tag) + "] " + stamp + "[" + tid + "] ";
}
// The bytes of one written line.
inline std::string Line(const Level& lv, std::time_t t, const std::string& tid, const std::string& text) {
    return LineHead(lv, Stamp(t), tid) + text + kLineTail;
}

inline std::map<std::string, std::string> OneFile(const std::string& name, const std::string& bytes) {
    return {{name, bytes}};
}

}  // namespace gfex_test
