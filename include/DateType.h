// Small value types shared by the session: the optional reference that holds the
// application's callback object, and the clock seam.
#pragma once

#include <chrono>
#include <ctime>

#include <time.h>

namespace Vemo_Kel {

// A nullable reference: holds the address of a T or nothing.
template <typename T>
class CORVOptional {
public:
    CORVOptional() : m_pointer(nullptr) {}
    CORVOptional(T& t) : m_pointer(&t) {}  // NOLINT(google-explicit-constructor)
    CORVOptional(const CORVOptional&) = default;
    CORVOptional& operator=(const CORVOptional&) = default;

    // bSuccess tells whether a reference is held; use the result only when it is
    // true. An empty holder returns a reference at address 0 that must not be used,
    // so the sanitizer's check of reference binding is off here (the address goes
    // through an opaque step: a null the compiler can see is still reported).
#if defined(__clang__) || defined(__GNUC__)
    __attribute__((no_sanitize("null")))
#endif
    T& GetData(bool& bSuccess) const {
        bSuccess = m_pointer != nullptr;
        T* p = m_pointer;
#if defined(__GNUC__)
        __asm__ volatile("" : "+r"(p));
#endif
        return *p;
    }

    // The held address, or nullptr; what the receive path tests.
    T* Pointer() const { return m_pointer; }

private:
    T* m_pointer;
};

// The one point through which the library reads the wall clock, so that tests can
// move time instead of sleeping. The product never sets an override.
class CSystemClock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using NowFunction = time_point (*)();

    static time_point Now() { return s_now != nullptr ? s_now() : std::chrono::system_clock::now(); }
    static std::time_t NowTimeT() { return std::chrono::system_clock::to_time_t(Now()); }

    // The same clock at the kernel tick's resolution (a few milliseconds, never ahead
    // of Now()), read from the vDSO's page without touching the time-stamp counter:
    // about a quarter of Now()'s cost. For stamps that are compared in whole seconds.
    static time_point CoarseNow() {
        if (s_now != nullptr) {
            return s_now();
        }
        timespec ts{};
        clock_gettime(CLOCK_REALTIME_COARSE, &ts);
        return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                           std::chrono::nanoseconds(ts.tv_nsec)));
    }

    // Tests only: nullptr restores the real clock.
    static void SetNowForTest(NowFunction now) { s_now = now; }

private:
    static inline NowFunction s_now = nullptr;
};

}  // namespace Vemo_Kel
