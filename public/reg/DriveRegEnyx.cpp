/*
 * Gives 32-bit register access to one core of an accelerator card through the enyx hardware
 * library. Init runs _GetCore, which takes the card from _DrvEnyxCoreGetAcc, opens its first MMIO
 * region, enumerates the core tree, resets the root and keeps the core with the requested hardware
 * id. Reads and writes then go to m_lpHwCore, whose null value marks a driver not yet initialised.
 * When a lookup step fails, the handles acquired on the way are released, except the accelerator,
 * which is kept for the next try.
 */
#include "DriveRegEnyx.h"

#include <cerrno>
#include <cstring>

namespace Vemo_Kel {

namespace {

// A register is the index of a 32-bit word: its byte offset is four times the number,
// widened first so that numbers from 0x40000000 up reach the core above 4 GiB instead
// of wrapping onto a low register.
enyx_hw_register_description DescribeRegister(uint32_t reg) {
    enyx_hw_register_description desc;
    std::memset(&desc, 0, sizeof(desc));
    // Register 3 is byte 12. Register 0x40000000 becomes 0x100000000, which 32-bit arithmetic
    // would have reduced to 0.
    desc.byte_offset = static_cast<uint64_t>(reg) * 4u;
    desc.bit_offset = 0;
    desc.bit_width = 32;
    return desc;
}

}  // namespace

CDrvRegEnyx& CDrvRegEnyx::GetInstance() {
    // Built once, also when several threads make the first call together.
    static CDrvRegEnyx instance;
    return instance;
}

// Binding the logger here completes its construction before the driver's, so at exit it is
// destroyed after the driver. The handles start out null, and no hardware is touched until Init or
// GetHwAccelerator.
CDrvRegEnyx::CDrvRegEnyx()
    : m_logServer(CCommonLog::GetInstance()),
      m_lpHwAccelerator(nullptr),
      m_lpHwCore(nullptr),
      m_lpMmio(nullptr),
      m_lpCoreTree(nullptr) {}

int32_t CDrvRegEnyx::Init(uint16_t nBusId, uint16_t nCoreId) {
    // _GetCore assigns the core handle only in its last steps, so a failed call leaves an earlier
    // core usable.
    if (_GetCore(nBusId, nCoreId) == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] _GetCore is nullptr!", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int32_t CDrvRegEnyx::WriteRegister(uint32_t reg, uint32_t value) {
    if (m_lpHwCore == nullptr) {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s] [%d] m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized",
                             __func__, __LINE__);
        return -1;
    }
    // The descriptor is built before the lock is taken. Both outcomes of the write must pass an
    // unlock: a return without one would leave the core locked for later accesses.
    const enyx_hw_register_description desc = DescribeRegister(reg);
    enyx_hw_core_lock(m_lpHwCore);
    if (enyx_hw_write(m_lpHwCore, &desc, static_cast<uint64_t>(value)) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_write failed", __func__, __LINE__);
        enyx_hw_core_unlock(m_lpHwCore);
        return -1;
    }
    // The lock covers the access only, never the trace line's I/O.
    enyx_hw_core_unlock(m_lpHwCore);
    if (m_logServer.Passes(LOG_DEBUG_EX)) {  // masked at every production level
        m_logServer.WriteLog(LOG_DEBUG_EX, "[%s] [%d] 0x%04x: wrote 0x%08x (%u)", __func__, __LINE__, reg, value,
                             value);
    }
    return 0;
}

int32_t CDrvRegEnyx::ReadRegister(uint32_t reg, uint64_t& val) {
    if (m_lpHwCore == nullptr) {
        m_logServer.WriteLog(LOG_ERROR,
                             "[%s] [%d] m_lpHwCore is nullptr, please check if the CDrvRegEnyx has been initialized",
                             __func__, __LINE__);
        return -1;
    }
    const enyx_hw_register_description desc = DescribeRegister(reg);
    enyx_hw_core_lock(m_lpHwCore);
    // val is meaningful only when 0 is returned; this method does not reset it on failure.
    if (enyx_hw_read(m_lpHwCore, &desc, &val) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_read failed", __func__, __LINE__);
        enyx_hw_core_unlock(m_lpHwCore);
        return -1;
    }
    enyx_hw_core_unlock(m_lpHwCore);
    const uint32_t low = static_cast<uint32_t>(val);
    if (m_logServer.Passes(LOG_DEBUG_EX)) {
        m_logServer.WriteLog(LOG_DEBUG_EX, "[%s] [%d] 0x%04x: read 0x%08x (%u)", __func__, __LINE__, reg, low, low);
    }
    return 0;
}

int32_t CDrvRegEnyx::ReadRegister(uint32_t reg, uint32_t& val) {
    // A failed read stores nothing, so the caller sees 0 rather than its old value.
    uint64_t wide = 0;
    // The type of wide selects the 64-bit overload, which does the locking and logging; a uint32_t
    // here would make the method call itself.
    const int32_t rc = ReadRegister(reg, wide);
    val = static_cast<uint32_t>(wide);
    return rc;
}

enyx_hw_accelerator* CDrvRegEnyx::GetHwAccelerator(uint16_t nBusId) { return _DrvEnyxCoreGetAcc(nBusId); }

enyx_hw_accelerator* CDrvRegEnyx::_DrvEnyxCoreGetAcc(uint16_t nBusId) {
    // One card per process: once found, it is the answer for every index.
    if (m_lpHwAccelerator != nullptr) {
        return m_lpHwAccelerator;
    }
    // The card is found through a filter that carries its index. The filter is needed only until
    // the enumeration returns and is destroyed on each way out.
    enyx_hw_filter* filter = enyx_hw_filter_create();
    if (filter == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not create filter for DMA. err:%s", __func__, __LINE__,
                             strerror(errno));
        return nullptr;
    }
    if (enyx_hw_filter_set_index(filter, nBusId) != 0) {
        // The error text is produced while the arguments are evaluated, ahead of the logger's own
        // work and of the destroy call, either of which could change errno.
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not set filter id. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_filter_destroy(filter);
        return nullptr;
    }
    enyx_hw_accelerator_descriptor* descriptors[1] = {nullptr};
    // Only a result of exactly 1 is accepted, so an index without a card fails here.
    if (enyx_hw_enumerate_accelerators(filter, descriptors, 1) != 1) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not find accelerator. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_filter_destroy(filter);
        // Two matching cards fill the one slot; none leaves it empty.
        if (descriptors[0] != nullptr) {
            enyx_hw_free_accelerator_descriptors(descriptors, 1);
        }
        return nullptr;
    }
    enyx_hw_filter_destroy(filter);

    // The result goes straight into the member: null makes the next call search again, anything
    // else is what later calls return.
    m_lpHwAccelerator = enyx_hw_accelerator_get(descriptors[0]);
    const int getError = errno;  // the release below may overwrite it
    enyx_hw_free_accelerator_descriptors(descriptors, 1);
    if (m_lpHwAccelerator == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Could not get accelerator. err:%s", __func__, __LINE__,
                             strerror(getError));
        return nullptr;
    }
    return m_lpHwAccelerator;
}

enyx_hw_core* CDrvRegEnyx::_GetCore(uint16_t nBusId, uint16_t nCoreId) {
    // A repeated Init gets the held accelerator back here, whatever nBusId it passes, but goes
    // through the steps below again, including the reset.
    enyx_hw_accelerator* accelerator = _DrvEnyxCoreGetAcc(nBusId);
    if (accelerator == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] Get accelerator Failed", __func__, __LINE__);
        return nullptr;
    }

    // The card's first MMIO region is its register window.
    enyx_hw_filter* filter = enyx_hw_filter_create();
    if (filter == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_filter_create failed. err:%s", __func__, __LINE__,
                             strerror(errno));
        return nullptr;
    }
    if (enyx_hw_filter_set_index(filter, 0) != 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_filter_set_index failed. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_filter_destroy(filter);
        return nullptr;
    }
    enyx_hw_mmio_descriptor* descriptors[1] = {nullptr};
    if (enyx_hw_accelerator_enumerate_mmios(accelerator, filter, descriptors, 1) != 1) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_accelerator_enumerate_mmios failed. err:%s", __func__,
                             __LINE__, strerror(errno));
        enyx_hw_filter_destroy(filter);
        if (descriptors[0] != nullptr) {
            enyx_hw_free_mmio_descriptors(descriptors, 1);
        }
        return nullptr;
    }
    enyx_hw_filter_destroy(filter);

    enyx_hw_mmio* mmio = enyx_hw_mmio_create(descriptors[0]);
    const int createError = errno;  // the release below may overwrite it
    enyx_hw_free_mmio_descriptors(descriptors, 1);
    if (mmio == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_mmio_create failed. err:%s", __func__, __LINE__,
                             strerror(createError));
        return nullptr;
    }

    // From here on a failure has to give back the MMIO handle, and once the tree exists, the tree
    // as well.
    enyx_hw_core_tree* tree = enyx_hw_enumerate_cores(mmio);
    if (tree == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_enumerate_cores failed. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_mmio_destroy(mmio);
        return nullptr;
    }
    enyx_hw_core* root = enyx_hw_core_tree_get_root(tree);
    if (root == nullptr) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_core_tree_get_root failed. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_mmio_destroy(mmio);
        enyx_hw_destroy_tree(tree);
        return nullptr;
    }

    // Every process resets the root at start-up; the card keeps its programming.
    enyx_hw_core_reset(root);

    enyx_hw_core* cores[1] = {nullptr};
    // The root has already been reset even if this lookup fails. The result is signed: negative is
    // a library error, 0 means no such core, and above 0 the core in the single slot is used.
    const ssize_t found = enyx_hw_core_enumerate(root, nCoreId, cores, 1);
    if (found < 0) {
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_core_enumerate failed. err:%s", __func__, __LINE__,
                             strerror(errno));
        enyx_hw_mmio_destroy(mmio);
        enyx_hw_destroy_tree(tree);
        return nullptr;
    }
    if (found == 0 || cores[0] == nullptr) {
        // Not an error of the library, so errno says nothing here: name the id instead.
        m_logServer.WriteLog(LOG_ERROR, "[%s] [%d] enyx_hw_core_enumerate found no core with hardware id %u",
                             __func__, __LINE__, static_cast<unsigned>(nCoreId));
        enyx_hw_mmio_destroy(mmio);
        enyx_hw_destroy_tree(tree);
        return nullptr;
    }

    // All checks have passed, so the three handles are stored together. The core was reached
    // through this MMIO handle and tree, which are therefore kept instead of destroyed as on the
    // failing paths.
    m_lpMmio = mmio;
    m_lpCoreTree = tree;
    m_lpHwCore = cores[0];
    return m_lpHwCore;
}

}  // namespace Vemo_Kel
