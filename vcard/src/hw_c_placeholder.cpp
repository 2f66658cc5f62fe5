/*
 * Defines the enyx_hw_ C functions as stubs that ignore their arguments, set errno to ENODEV and,
 * where they return a value, return null or -1. They keep no state and allocate nothing. They have
 * the same names as the functions in hw_c.cpp, so a program can link only one of the two.
 */
#include <cerrno>
#include <enyx/hw_c.h>
extern "C" {
// A caller that builds a filter first already meets the failure here, before it has looked for a
// card.
enyx_hw_filter* enyx_hw_filter_create(void) { (void)0; errno = ENODEV; return nullptr; }
int enyx_hw_filter_set_index(enyx_hw_filter* filter, uint32_t index) { (void)0; errno = ENODEV; return -1; }
int enyx_hw_filter_set_name(enyx_hw_filter* filter, const char* name) { (void)0; errno = ENODEV; return -1; }
// The void functions can't report failure but still overwrite errno, so a caller that needs an
// earlier error code must save it before cleaning up.
void enyx_hw_filter_destroy(enyx_hw_filter* filter) { (void)0; errno = ENODEV; return; }
// The result is -1 and not 0, so this reads as an error and not as an empty list. The array isn't
// cleared: its slots keep what the caller had in them.
ssize_t enyx_hw_enumerate_accelerators(const enyx_hw_filter* filter, enyx_hw_accelerator_descriptor** descriptors, size_t capacity) { (void)0; errno = ENODEV; return -1; }
enyx_hw_accelerator* enyx_hw_accelerator_get(const enyx_hw_accelerator_descriptor* descriptor) { (void)0; errno = ENODEV; return nullptr; }
void enyx_hw_free_accelerator_descriptors(enyx_hw_accelerator_descriptor** descriptors, size_t count) { (void)0; errno = ENODEV; return; }
ssize_t enyx_hw_accelerator_enumerate_mmios(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter, enyx_hw_mmio_descriptor** descriptors, size_t capacity) { (void)0; errno = ENODEV; return -1; }
enyx_hw_mmio* enyx_hw_mmio_create(const enyx_hw_mmio_descriptor* descriptor) { (void)0; errno = ENODEV; return nullptr; }
void enyx_hw_free_mmio_descriptors(enyx_hw_mmio_descriptor** descriptors, size_t count) { (void)0; errno = ENODEV; return; }
void enyx_hw_mmio_destroy(enyx_hw_mmio* mmio) { (void)0; errno = ENODEV; return; }
enyx_hw_core_tree* enyx_hw_enumerate_cores(enyx_hw_mmio* mmio) { (void)0; errno = ENODEV; return nullptr; }
enyx_hw_core* enyx_hw_core_tree_get_root(const enyx_hw_core_tree* tree) { (void)0; errno = ENODEV; return nullptr; }
void enyx_hw_destroy_tree(enyx_hw_core_tree* tree) { (void)0; errno = ENODEV; return; }
int enyx_hw_core_reset(enyx_hw_core* core) { (void)0; errno = ENODEV; return -1; }
ssize_t enyx_hw_core_enumerate(enyx_hw_core* root, uint16_t hardware_id, enyx_hw_core** cores, size_t capacity) { (void)0; errno = ENODEV; return -1; }
// No mutex is involved, so a caller that ignores the result goes on without any exclusion.
int enyx_hw_core_lock(enyx_hw_core* core) { (void)0; errno = ENODEV; return -1; }
int enyx_hw_core_unlock(enyx_hw_core* core) { (void)0; errno = ENODEV; return -1; }
int enyx_hw_write(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t value) { (void)0; errno = ENODEV; return -1; }
// Nothing is stored through value, so it must not be used unless the result was checked.
int enyx_hw_read(enyx_hw_core* core, const enyx_hw_register_description* reg, uint64_t* value) { (void)0; errno = ENODEV; return -1; }
ssize_t enyx_hw_accelerator_enumerate_a2c_streams(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter, enyx_hw_a2c_stream_descriptor** descriptors, size_t capacity) { (void)0; errno = ENODEV; return -1; }
enyx_hw_a2c_stream* enyx_hw_a2c_stream_create(const enyx_hw_a2c_stream_descriptor* descriptor, const void* configuration) { (void)0; errno = ENODEV; return nullptr; }
void enyx_hw_free_a2c_stream_descriptors(enyx_hw_a2c_stream_descriptor** descriptors, size_t count) { (void)0; errno = ENODEV; return; }
int enyx_hw_a2c_stream_get_mtu(const enyx_hw_a2c_stream* stream, uint32_t* mtu) { (void)0; errno = ENODEV; return -1; }
// The handler is not called, and -1 sets this apart from a poll that found no message.
int enyx_hw_a2c_stream_poll_once(enyx_hw_a2c_stream* stream, enyx_hw_a2c_handler handler, void* opaque) { (void)0; errno = ENODEV; return -1; }
void enyx_hw_a2c_stream_destroy(enyx_hw_a2c_stream* stream) { (void)0; errno = ENODEV; return; }
ssize_t enyx_hw_accelerator_enumerate_c2a_streams(enyx_hw_accelerator* accelerator, const enyx_hw_filter* filter, enyx_hw_c2a_stream_descriptor** descriptors, size_t capacity) { (void)0; errno = ENODEV; return -1; }
enyx_hw_c2a_stream* enyx_hw_c2a_stream_create(const enyx_hw_c2a_stream_descriptor* descriptor, const void* configuration) { (void)0; errno = ENODEV; return nullptr; }
void enyx_hw_free_c2a_stream_descriptors(enyx_hw_c2a_stream_descriptor** descriptors, size_t count) { (void)0; errno = ENODEV; return; }
int enyx_hw_c2a_stream_get_mtu(const enyx_hw_c2a_stream* stream, uint32_t* mtu) { (void)0; errno = ENODEV; return -1; }
// ENODEV and not EAGAIN, so a sender that retries only on EAGAIN gives up instead of spinning.
int enyx_hw_c2a_stream_send(enyx_hw_c2a_stream* stream, const void* data, uint32_t size) { (void)0; errno = ENODEV; return -1; }
void enyx_hw_c2a_stream_destroy(enyx_hw_c2a_stream* stream) { (void)0; errno = ENODEV; return; }
}
