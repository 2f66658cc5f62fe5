/*
 * Opens, feeds and closes the pair of streams that make up one named DMA channel. Init borrows the
 * accelerator handle from the register driver, finds both streams through a filter on the
 * channel's name and reads their MTUs. Send then relies on the c2a stream and the limit stored
 * there. The stream pointers double as the open state: null means closed, and both Init and the
 * destructor go through _CloseStreams, which brings the driver back to that state.
 */
#include "DriveDMAEnyx.h"

#include <cerrno>
#include <cstring>

namespace Vemo_Kel {

// Touches no card. The null pointers let the destructor, Send and RecvOnce work on a driver whose
// Init never ran.
CDrvDMAEnyx::CDrvDMAEnyx()
    : m_lpAcc(nullptr),
      m_lpA2c(nullptr),
      m_lpC2a(nullptr),
      m_nA2cMtu(0),
      m_nC2aMtu(0),
      m_logServer(CCommonLog::GetInstance()),
      m_drvRegEnyx(CDrvRegEnyx::GetInstance()) {}

CDrvDMAEnyx::~CDrvDMAEnyx() { _CloseStreams(); }

void CDrvDMAEnyx::_CloseStreams() {
    // A failed Init may have left only the a2c stream open.
    if (m_lpA2c != nullptr) {
        enyx_hw_a2c_stream_destroy(m_lpA2c);
        // Cleared because _CloseStreams runs again on the next Init and in the destructor; a
        // pointer left here would be destroyed twice.
        m_lpA2c = nullptr;
    }
    if (m_lpC2a != nullptr) {
        enyx_hw_c2a_stream_destroy(m_lpC2a);
        m_lpC2a = nullptr;
    }
    m_nA2cMtu = 0;
    m_nC2aMtu = 0;
    // m_lpAcc belongs to the register driver.
}

int32_t CDrvDMAEnyx::Init(uint16_t nBusId, const CFPGADMANameType& refDMAName) {
    // The card gives a channel's stream to one holder at a time: streams this driver
    // still holds from an earlier Init would keep the channel from being opened again.
    _CloseStreams();
    m_lpAcc = m_drvRegEnyx.GetHwAccelerator(nBusId);
    if (m_lpAcc == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] GetHwAccelerator failed!", __func__, __LINE__);
        return -1;
    }
    if (_InitDma(refDMAName) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Init DMA failed!", __func__, __LINE__);
        return -1;
    }
    m_logServer.WriteLog(LOG_INFO, "[%s] [%d] Init DMA success! DMAName:%s", __func__, __LINE__, refDMAName.data());
    return 0;
}

// Works in the order a2c, c2a, MTUs, and returns at the first failing step. The filter and the
// descriptors are local, so each early return has to release those it still holds. The streams are
// members and stay open on failure, to be released by _CloseStreams.
int32_t CDrvDMAEnyx::_InitDma(const CFPGADMANameType& refDMAName) {
    // One name filter selects both directions of the channel.
    enyx_hw_filter* filter = enyx_hw_filter_create();
    if (filter == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not create dma filter. err:%s", __func__, __LINE__,
                             strerror(errno));
        return -1;
    }
    // The name goes over without a length, so it must end with a zero byte inside its buffer; the
    // %s of the log lines needs the same.
    if (enyx_hw_filter_set_name(filter, refDMAName.data()) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not set dma filter name: %s. err:%s", __func__, __LINE__,
                             refDMAName.data(), strerror(errno));
        enyx_hw_filter_destroy(filter);
        return -1;
    }

    // Starts as null so that the failure branch can tell whether the enumeration left a descriptor
    // to free.
    enyx_hw_a2c_stream_descriptor* a2cDescriptors[1] = {nullptr};
    if (enyx_hw_accelerator_enumerate_a2c_streams(m_lpAcc, filter, a2cDescriptors, 1) != 1) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not find a2c stream. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_filter_destroy(filter);
        if (a2cDescriptors[0] != nullptr) {
            enyx_hw_free_a2c_stream_descriptors(a2cDescriptors, 1);
        }
        return -1;
    }
    m_lpA2c = enyx_hw_a2c_stream_create(a2cDescriptors[0], nullptr);
    int createError = errno;  // the release below may overwrite it
    // The descriptor is needed only to create the stream, so it is freed before the result is
    // tested and both outcomes share the one release.
    enyx_hw_free_a2c_stream_descriptors(a2cDescriptors, 1);
    if (m_lpA2c == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not create a2c stream. err:%s", __func__, __LINE__,
                             strerror(createError));
        enyx_hw_filter_destroy(filter);
        return -1;
    }

    enyx_hw_c2a_stream_descriptor* c2aDescriptors[1] = {nullptr};
    if (enyx_hw_accelerator_enumerate_c2a_streams(m_lpAcc, filter, c2aDescriptors, 1) != 1) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not find c2a stream. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_filter_destroy(filter);
        if (c2aDescriptors[0] != nullptr) {
            enyx_hw_free_c2a_stream_descriptors(c2aDescriptors, 1);
        }
        return -1;
    }
    m_lpC2a = enyx_hw_c2a_stream_create(c2aDescriptors[0], nullptr);
    // Saved for the same reason as for the a2c stream: the log line comes after the descriptor's
    // release.
    createError = errno;
    enyx_hw_free_c2a_stream_descriptors(c2aDescriptors, 1);
    if (m_lpC2a == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not create c2a stream. err:%s", __func__, __LINE__,
                             strerror(createError));
        enyx_hw_filter_destroy(filter);
        return -1;
    }
    // Both enumerations are done, so the filter can go; the returns below have no local resource
    // left to release.
    enyx_hw_filter_destroy(filter);

    if (enyx_hw_a2c_stream_get_mtu(m_lpA2c, &m_nA2cMtu) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not get a2c mtu. err:%s", __func__, __LINE__,
                             strerror(errno));
        return -1;
    }
    if (enyx_hw_c2a_stream_get_mtu(m_lpC2a, &m_nC2aMtu) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not get c2a mtu. err:%s", __func__, __LINE__,
                             strerror(errno));
        return -1;
    }
    return 0;
}

int32_t CDrvDMAEnyx::Send(const void* data, uint32_t nSize) {
    // Without this check a closed driver (MTU 0) would report every buffer as too
    // large, and an empty one would reach the library with a null stream.
    if (m_lpC2a == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] send error, c2a stream is not open, sendsize:%u", __func__,
                             __LINE__, nSize);
        return -1;
    }
    // If Init stopped at the a2c MTU, the c2a stream is open while this limit is still 0, so even
    // a 1-byte buffer is refused here.
    if (nSize > m_nC2aMtu) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] send error, exceed c2amtu, sendsize:%u, mtu:%u", __func__,
                             __LINE__, nSize, m_nC2aMtu);
        return -1;
    }
    // Tried once, with no retry or queue in this driver: after -1 it is up to the caller whether
    // to send the buffer again.
    if (enyx_hw_c2a_stream_send(m_lpC2a, data, nSize) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] send error, enyx_hw_c2a_stream_send failed, sendsize:%u, mtu:%u",
                             __func__, __LINE__, nSize, m_nC2aMtu);
        return -1;
    }
    return 0;
}

}  // namespace Vemo_Kel
