/*
 * The hardware C library as the drivers see it: the virtual card's stand-in.
 *
 * This is the project's own declaration of the calls that the register driver and
 * the DMA driver make, with the arguments and results those drivers rely on. It is
 * implemented over the shared-memory virtual card (vcard/src). A build against the
 * vendor's real library (GFEX_USE_VENDOR_HW) uses the vendor's header instead.
 *
 * Conventions: a call that fails returns NULL, -1 or a count other than the one
 * asked for, and sets errno. Counts are ssize_t.
 *
 * The stand-in's errno values: EINVAL for a null handle or argument and for a register
 * description outside the register file (the 64-bit byte offset must be a multiple of 4
 * below 4 * 0x110A00; bits bit_offset .. bit_offset + bit_width - 1 must lie within the
 * 32-bit word, and a written value must fit in bit_width bits); ENODEV when no card
 * answers to an index; ENOENT when an enumeration finds nothing; EBUSY when a stream's
 * host end is already open in a live process; EMSGSIZE for a send larger than the MTU;
 * EAGAIN when the c2a ring is full; EIO for a fault injected through the card side.
 * Enumerations store NULL in every slot of the array they do not fill, so the array can
 * always be released with its capacity as the count.
 */
#ifndef GFEX_VCARD_ENYX_HW_C_H
#define GFEX_VCARD_ENYX_HW_C_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define ENYX_HW_C_API __attribute__((visibility("default")))
#else
#define ENYX_HW_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct enyx_hw_filter enyx_hw_filter;
typedef struct enyx_hw_accelerator_descriptor enyx_hw_accelerator_descriptor;
typedef struct enyx_hw_accelerator enyx_hw_accelerator;
typedef struct enyx_hw_mmio_descriptor enyx_hw_mmio_descriptor;
typedef struct enyx_hw_mmio enyx_hw_mmio;
typedef struct enyx_hw_core_tree enyx_hw_core_tree;
typedef struct enyx_hw_core enyx_hw_core;
typedef struct enyx_hw_a2c_stream_descriptor enyx_hw_a2c_stream_descriptor;
typedef struct enyx_hw_a2c_stream enyx_hw_a2c_stream;
typedef struct enyx_hw_c2a_stream_descriptor enyx_hw_c2a_stream_descriptor;
typedef struct enyx_hw_c2a_stream enyx_hw_c2a_stream;

/* One register of a core: a byte offset into the core's space (64 bits, never
 * wrapped), and the bit range within the addressed word. */
typedef struct enyx_hw_register_description {
    uint64_t byte_offset;
    uint8_t bit_offset;
    uint8_t bit_width;
} enyx_hw_register_description;

/* Called by a poll for each message, on the polling thread, before the poll
 * returns. The bytes belong to the stream and are valid for the call only. */
typedef void (*enyx_hw_a2c_handler)(const unsigned char* data, unsigned int size, void* opaque);

/* Filters: select an accelerator or MMIO region by index, a stream by name. */
ENYX_HW_C_API enyx_hw_filter* enyx_hw_filter_create(void);
ENYX_HW_C_API int enyx_hw_filter_set_index(enyx_hw_filter* filter, uint32_t index);
ENYX_HW_C_API int enyx_hw_filter_set_name(enyx_hw_filter* filter, const char* name);
ENYX_HW_C_API void enyx_hw_filter_destroy(enyx_hw_filter* filter);

/* Accelerators (cards). Enumeration stores up to `capacity` descriptors and returns
 * how many matched (which may exceed capacity), or -1. Without an index in the filter the
 * stand-in looks for cards 0 .. 15. There is no release call: an accelerator stays valid
 * until the process ends, and a second get of the same card returns the same handle. */
ENYX_HW_C_API ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter,
                                                     enyx_hw_accelerator_descriptor** descriptors,
                                                     size_t capacity);
ENYX_HW_C_API enyx_hw_accelerator* enyx_hw_accelerator_get(const enyx_hw_accelerator_descriptor* descriptor);
ENYX_HW_C_API void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors,
                                                        size_t count);

/* The register window of an accelerator and the tree of cores behind it. */
ENYX_HW_C_API ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator,
                                                          const enyx_hw_filter* filter,
                                                          enyx_hw_mmio_descriptor** descriptors,
                                                          size_t capacity);
ENYX_HW_C_API enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor);
ENYX_HW_C_API void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count);
ENYX_HW_C_API void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio);

ENYX_HW_C_API enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio);
ENYX_HW_C_API enyx_hw_core* enyx_hw_core_tree_get_root(const enyx_hw_core_tree* tree);
ENYX_HW_C_API void enyx_hw_destroy_tree(enyx_hw_core_tree* tree);

/* Cores. Enumeration below `root` stores up to `capacity` cores with the hardware
 * id and returns how many there are, or -1. A reset is counted by the card and keeps the
 * registers. The lock is one per card, shared by all processes; it is not recursive
 * (EDEADLK), and the lock of a holder that died passes to the next caller. */
ENYX_HW_C_API int enyx_hw_core_reset(enyx_hw_core* core);
ENYX_HW_C_API ssize_t enyx_hw_core_enumerate(enyx_hw_core* root, uint16_t hardware_id,
                                             enyx_hw_core** cores, size_t capacity);
ENYX_HW_C_API int enyx_hw_core_lock(enyx_hw_core* core);
ENYX_HW_C_API int enyx_hw_core_unlock(enyx_hw_core* core);

/* 32-bit register access through a description; 0 on success. A failed read stores
 * nothing. Every write made here is journaled on the card. */
ENYX_HW_C_API int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value);
ENYX_HW_C_API int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value);

/* Accelerator-to-CPU streams, named "CUSTOM_CHAN<c>_DATA" for channel c = 0 .. 15. A
 * stream has one host end: one process, one polling thread. */
ENYX_HW_C_API ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator,
                                                                const enyx_hw_filter* filter,
                                                                enyx_hw_a2c_stream_descriptor** descriptors,
                                                                size_t capacity);
ENYX_HW_C_API enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor,
                                                            const void* configuration);
ENYX_HW_C_API void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors,
                                                       size_t count);
ENYX_HW_C_API int enyx_hw_a2c_stream_get_mtu(const enyx_hw_a2c_stream* stream, uint32_t* mtu);
/* Hands every message available at the call (up to a batch bound) to `handler`, in
 * order; returns how many it handed, 0 when none, -1 on error. The handler gets a pointer
 * into the ring (8-byte aligned, never copied), and the message's space is given back to
 * the card only after the handler has returned. Allocates nothing and takes no lock. */
ENYX_HW_C_API int enyx_hw_a2c_stream_poll_once(enyx_hw_a2c_stream* stream, enyx_hw_a2c_handler handler,
                                               void* opaque);
ENYX_HW_C_API void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream);

/* CPU-to-accelerator streams. */
ENYX_HW_C_API ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator,
                                                                const enyx_hw_filter* filter,
                                                                enyx_hw_c2a_stream_descriptor** descriptors,
                                                                size_t capacity);
ENYX_HW_C_API enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor,
                                                            const void* configuration);
ENYX_HW_C_API void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors,
                                                       size_t count);
ENYX_HW_C_API int enyx_hw_c2a_stream_get_mtu(const enyx_hw_c2a_stream* stream, uint32_t* mtu);
ENYX_HW_C_API int enyx_hw_c2a_stream_send(enyx_hw_c2a_stream* stream, const void* data, uint32_t size);
ENYX_HW_C_API void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream);

#ifdef __cplusplus
}
#endif

#endif /* GFEX_VCARD_ENYX_HW_C_H */
