/*
 * Turns SIGINT and SIGTERM into an exit flag and ignores SIGPIPE, so that a write to a closed peer
 * returns an error instead of ending the process. The handler only logs through the logger's
 * non-waiting entry and sets m_isExit.
 */
#include "SignalProcess.h"

#include <unistd.h>

#include <cerrno>

#include "CommonLog.h"

using Vemo_Kel::CCommonLog;

std::atomic<bool> CSignalProcess::m_isExit{false};

namespace {

int InstallHandler(int sigNo) {
    struct sigaction action {};
    action.sa_sigaction = &CSignalProcess::SignalHandler;
    // SA_RESTART is left out, so a blocking call cut short by the signal can return EINTR.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(sigNo, &action, nullptr);
}

int IgnoreSignal(int sigNo) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(sigNo, &action, nullptr);
}

}  // namespace

int32_t CSignalProcess::InitSignal() {
    // Fetching the logger before any handler is installed means it is already constructed when a
    // signal arrives.
    CCommonLog& log = CCommonLog::GetInstance();
    if (InstallHandler(SIGINT) != 0) {
        log.WriteLog(Vemo_Kel::LOG_ERROR, "[%s] [%d] Failed to install SIGINT handle!", __func__, __LINE__);
        return -1;
    }
    if (InstallHandler(SIGTERM) != 0) {
        log.WriteLog(Vemo_Kel::LOG_ERROR, "[%s] [%d] Failed to install SIGTERM handle!", __func__, __LINE__);
        return -1;
    }
    if (IgnoreSignal(SIGPIPE) != 0) {
        log.WriteLog(Vemo_Kel::LOG_ERROR, "[%s] [%d] Failed to install SIGPIPE handle!", __func__, __LINE__);
        return -1;
    }
    return 0;
}

void CSignalProcess::SignalHandler(int sigNo, siginfo_t* /*info*/, void* /*context*/) {
    // The interrupted code may be about to read errno, which the calls below can change.
    const int savedErrno = errno;
    const long numbers[] = {__LINE__, static_cast<long>(getpid()), sigNo};
    CCommonLog::GetInstance().SignalSafeWriteLog(Vemo_Kel::LOG_ERROR, "[%s] [%d] [%d]received signal %d", __func__,
                                                 numbers, 3);
    m_isExit.store(true, std::memory_order_release);
    errno = savedErrno;
}
