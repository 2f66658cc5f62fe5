// The DMA streams of one named channel of the card.
//
// Init opens the accelerator-to-CPU stream (the card's messages) and the
// CPU-to-accelerator stream of the channel and learns both MTUs. RecvOnce is the
// data path: one forwarding call to the library's poll, which calls the handler on
// the polling thread for each message, before it returns.
//
// Threads: one session polls its own stream from one thread at a time; the driver
// takes no lock and allocates nothing.
#pragma once

#include <cstdint>

#include <enyx/hw_c.h>

#include "CommonLog.h"
#include "DriveRegEnyx.h"
#include "orv_string_base.h"

namespace Vemo_Kel {

class CDrvDMAEnyx {
public:
    CDrvDMAEnyx();
    // Closes the a2c stream, then the c2a stream, whichever Init left open.
    virtual ~CDrvDMAEnyx();

    // Start-up thread, after the register driver's Init. 0: both streams open; -1:
    // failure (logged twice: the step, then the summary). A failure can leave the a2c
    // stream open; the destructor, or the next Init, closes it: Init first closes
    // whatever the driver holds, so a start-up run again after a failure can open the
    // channel it opened before.
    virtual int32_t Init(uint16_t nBusId, const CFPGADMANameType& refDMAName);
    // 0: handed to the library (a buffer of exactly the MTU is sent); -1: no open c2a
    // stream, larger than the c2a MTU, or the send failed. Logged on failure.
    virtual int32_t Send(const void* data, uint32_t nSize);
    // One poll with handler `func` (the form void(const unsigned char*, unsigned int,
    // void*)) and user data `param`; returns the library's result unchanged, 0 when
    // nothing was delivered. A driver without an open stream delivers nothing.
    virtual int32_t RecvOnce(void* func, void* param);

private:
    CDrvDMAEnyx(const CDrvDMAEnyx&) = delete;
    CDrvDMAEnyx& operator=(const CDrvDMAEnyx&) = delete;

    int32_t _InitDma(const CFPGADMANameType& refDMAName);
    // Destroys the a2c stream, then the c2a stream, whichever is held; MTUs back to 0.
    void _CloseStreams();

    enyx_hw_accelerator* m_lpAcc;
    enyx_hw_a2c_stream* m_lpA2c;
    enyx_hw_c2a_stream* m_lpC2a;
    uint32_t m_nA2cMtu;
    uint32_t m_nC2aMtu;
    CCommonLog& m_logServer;
    CDrvRegEnyx& m_drvRegEnyx;
};

// Inline, so that the session's receive path (which calls it on its own member,
// whose type is known) compiles into one call to the library's poll.
inline int32_t CDrvDMAEnyx::RecvOnce(void* func, void* param) {
    if (m_lpA2c == nullptr) {
        return 0;
    }
    return enyx_hw_a2c_stream_poll_once(m_lpA2c, reinterpret_cast<enyx_hw_a2c_handler>(func), param);
}

}  // namespace Vemo_Kel
