// Log lines of the session. Every session line begins "[%s:%d] [%s] " with the
// source path, the line and the function; detail lines carry no prefix. The path is
// "./src/" and the name of the file whose code logs the line, and the line is that
// file's, so that "path:line" in a log line leads to the code that wrote it.
#pragma once

#include "CommonLog.h"

// Expanded where a line is logged: the logging file's own name (GCC 12 and clang 14
// both give __FILE_NAME__, the name without its folders), a literal like the rest.
#define GFEX_SESSION_SOURCE "./src/" __FILE_NAME__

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

namespace Vemo_Kel {

// Around register accesses whose driver trace is always to be in the log, whatever
// the configured level (the device set-up, the decode enables, the end of the raw
// capture, the read of the design's date and version): the logger's mask is every
// level while the scope lives, and the configured level again when it ends, also
// when an exception leaves it. The mask is process-wide, so every line of the
// process passes meanwhile.
class CEveryLogLevelScope {
public:
    CEveryLogLevelScope(CCommonLog& refLog, ELOGLEVEL configuredLevel) : m_log(refLog), m_configured(configuredLevel) {
        m_log.SetLogLevel(static_cast<ELOGLEVEL>(CCommonLog::EVERY_LOG_LEVEL));
    }
    ~CEveryLogLevelScope() { m_log.SetLogLevel(m_configured); }

    CEveryLogLevelScope(const CEveryLogLevelScope&) = delete;
    CEveryLogLevelScope& operator=(const CEveryLogLevelScope&) = delete;

private:
    CCommonLog& m_log;
    const ELOGLEVEL m_configured;
};

}  // namespace Vemo_Kel
