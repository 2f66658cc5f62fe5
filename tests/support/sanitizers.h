// Which sanitizer a test build runs under, for the cases that cannot run under it.
#pragma once

// 1 under ThreadSanitizer (g++ says so with __SANITIZE_THREAD__, clang with
// __has_feature): its runtime defines the allocation operators itself, and a test's
// own definitions of them do not link there.
#if defined(__SANITIZE_THREAD__)
#define GFEX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GFEX_UNDER_TSAN 1
#endif
#endif
#ifndef GFEX_UNDER_TSAN
#define GFEX_UNDER_TSAN 0
#endif
