// Log lines of the session. Every session line begins "[%s:%d] [%s] " with the
// source path, the line and the function; detail lines carry no prefix. The path is
// the session's one source name whatever file of the split a line comes from, so
// the lines read the same as before the split.
#pragma once

#include "CommonLog.h"

#define GFEX_SESSION_SOURCE "./src/VemoGfexMdApiImpl.cpp"

// The mask is tested here first, so that a masked line (the per-contract debug lines
// of the snapshot decoder and the subscriptions, run thousands of times per start-up)
// costs one load and no variadic call; WriteLog tests it again.
#define SESSION_LOG(level, fmt, ...) SESSION_LOG_AS(__func__, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// The same line under the name of another function: for a function split in two, so
// that its lines keep the name they have always had.
#define SESSION_LOG_AS(function, level, fmt, ...)                                                                 \
    do {                                                                                                          \
        ::Vemo_Kel::CCommonLog& gfexSessionLog_ = ::Vemo_Kel::CCommonLog::GetInstance();                         \
        if (gfexSessionLog_.Passes(level)) {                                                                      \
            gfexSessionLog_.WriteLog((level), "[%s:%d] [%s] " fmt, GFEX_SESSION_SOURCE, __LINE__,                 \
                                     (function)__VA_OPT__(, ) __VA_ARGS__);                                       \
        }                                                                                                         \
    } while (0)

#define DETAIL_LOG(level, fmt, ...)                                                                 \
    do {                                                                                            \
        ::Vemo_Kel::CCommonLog& gfexSessionLog_ = ::Vemo_Kel::CCommonLog::GetInstance();           \
        if (gfexSessionLog_.Passes(level)) {                                                        \
            gfexSessionLog_.WriteLog((level), fmt __VA_OPT__(, ) __VA_ARGS__);                      \
        }                                                                                           \
    } while (0)
