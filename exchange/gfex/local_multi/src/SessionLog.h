// Log lines of the session. Every session line begins "[%s:%d] [%s] " with the
// source path, the line and the function; detail lines carry no prefix. The path is
// the session's one source name whatever file of the split a line comes from, so
// the lines read the same as before the split.
#pragma once

#include "CommonLog.h"

#define GFEX_SESSION_SOURCE "./src/VemoGfexMdApiImpl.cpp"

#define SESSION_LOG(level, fmt, ...)                                                                             \
    ::Vemo_Kel::CCommonLog::GetInstance().WriteLog((level), "[%s:%d] [%s] " fmt, GFEX_SESSION_SOURCE, __LINE__, \
                                                   __func__ __VA_OPT__(, ) __VA_ARGS__)

#define DETAIL_LOG(level, fmt, ...) \
    ::Vemo_Kel::CCommonLog::GetInstance().WriteLog((level), fmt __VA_OPT__(, ) __VA_ARGS__)
