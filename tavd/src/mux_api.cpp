// Entry points of the two multiplexer instances: amux_* for link 1 ("AMUX_MT"), amux2_* for
// link 2 ("AMUX2_MT").
#include <mutex>

#include "mux_instance.h"
#include "tav/tav.h"

namespace {

using tavd_mux::amux_inst_st;

// Stores a callback while the instance is stopped. -> 0, or -1 when it is running.
template <typename T>
int32_t register_callback(amux_inst_st* inst, T amux_inst_st::*field, T fn, const char* what) {
  // The running check and the store share one hold of the mutex, so two registrations for the same
  // instance cannot interleave.
  std::lock_guard<std::mutex> lock(inst->init_exit_mutex);
  // The callback fields are plain pointers, not atomics, so they are replaced while the instance
  // is stopped. A refused call logs nothing and leaves the earlier callback in place.
  if (inst->initialised.load()) return -1;
  // The pointer is narrowed to unsigned to match %x, so a 64-bit build logs just its low 32 bits.
  tp_os_str_printf(inst->module, TP_OS_LOG_INFO, "[%s][INFO]: %s(),0x%x\n", inst->name, what,
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(fn)));
  // The member pointer picks the field, and T ties the field's type to that of fn, so a callback
  // with the wrong signature does not compile. A null fn is stored like any other value and clears
  // the field.
  inst->*field = fn;
  return 0;
}

// Sets the read length under the same lock and running check as register_callback, but answers
// with the previous length instead of 0. On a fresh instance a call with 3100 returns 0, and a
// second call returns 3100; -1 means that the instance is running.
int32_t set_read_buffer_len(amux_inst_st* inst, uint32_t length) {
  std::lock_guard<std::mutex> lock(inst->init_exit_mutex);
  if (inst->initialised.load()) return -1;
  tp_os_str_printf(inst->module, TP_OS_LOG_INFO, "[%s][INFO]: amux_set_read_buffer_len(),%d\n",
                   inst->name, static_cast<int>(length));
  // The old value has to be read before the store, as it is the return value.
  const uint32_t previous = inst->cb_read_len;
  inst->cb_read_len = length;
  return static_cast<int32_t>(previous);
}

}  // namespace

// Generates one family of C functions: P is pasted in front of each name and INST is bound at
// compile time, so callers never pass an instance. The names given to register_callback are fixed
// strings, so both families log "amux_register_..." and the instance name in the log line tells
// them apart. Lines are joined before comments are removed, so a // comment inside the body would
// swallow the rest of the macro. The mode getter reads the atomic directly and takes no lock.
#define AMUX_ENTRY_POINTS(P, INST)                                                            \
  int32_t P##_initex(const char* device_name) { return tavd_mux::mux_initex(&INST, device_name); } \
  int32_t P##_exit(void) { return tavd_mux::mux_exit(&INST); }                                 \
  int32_t P##_write(uint32_t context, uint8_t dlc, const uint8_t* data, uint32_t length) {     \
    return tavd_mux::mux_write(&INST, context, dlc, data, length);                             \
  }                                                                                            \
  int32_t P##_read(uint32_t context, uint8_t* dlc_out, uint8_t* buffer, uint32_t size,         \
                   int32_t timeout_ms) {                                                       \
    return tavd_mux::mux_read(&INST, context, dlc_out, buffer, size, timeout_ms);              \
  }                                                                                            \
  int32_t P##_link_control(uint8_t dlc, uint8_t control, uint8_t* argument) {                  \
    return tavd_mux::mux_link_control(&INST, dlc, control, argument);                          \
  }                                                                                            \
  int32_t P##_msc_set(uint8_t dlc, uint8_t signals) {                                          \
    return tavd_mux::mux_msc_set(&INST, dlc, signals);                                         \
  }                                                                                            \
  int32_t P##_snc_set(uint8_t dlc, uint8_t services) {                                         \
    return tavd_mux::mux_snc_set(&INST, dlc, services);                                        \
  }                                                                                            \
  int32_t P##_register_open_comm_func(amux_open_comm_fn fn) {                                  \
    return register_callback(&INST, &amux_inst_st::cb_open, fn, "amux_register_open_comm_func"); \
  }                                                                                            \
  int32_t P##_register_close_comm_func(amux_close_comm_fn fn) {                                \
    return register_callback(&INST, &amux_inst_st::cb_close, fn,                              \
                             "amux_register_close_comm_func");                                 \
  }                                                                                            \
  int32_t P##_register_write_comm_func(amux_write_comm_fn fn) {                                \
    return register_callback(&INST, &amux_inst_st::cb_write, fn,                              \
                             "amux_register_write_comm_func");                                 \
  }                                                                                            \
  int32_t P##_register_read_comm_func(amux_read_comm_fn fn) {                                  \
    return register_callback(&INST, &amux_inst_st::cb_read, fn, "amux_register_read_comm_func"); \
  }                                                                                            \
  int32_t P##_register_config_comm_func(amux_config_comm_fn fn) {                              \
    return register_callback(&INST, &amux_inst_st::cb_config, fn,                             \
                             "amux_register_config_comm_func");                                \
  }                                                                                            \
  int32_t P##_set_read_buffer_len(uint32_t length) { return set_read_buffer_len(&INST, length); } \
  int32_t P##_register_state_notify_func(amux_state_notify_fn fn) {                            \
    return register_callback(&INST, &amux_inst_st::cb_state, fn,                              \
                             "amux_register_state_notify_func");                               \
  }                                                                                            \
  int32_t P##_set_mux_mode(uint8_t mode) { return tavd_mux::mux_set_mode(&INST, mode); }       \
  uint8_t P##_get_mux_mode(void) { return INST.mode.load(); }

extern "C" {

// Expanding inside extern "C" gives the pasted names, such as amux_initex and amux2_initex,
// unmangled C linkage. A function added to the macro appears in both families, so its name must be
// free under both prefixes.
AMUX_ENTRY_POINTS(amux, tavd_mux::g_amux_mt)
AMUX_ENTRY_POINTS(amux2, tavd_mux::g_amux2_mt)

int32_t amux_comm_config(uint32_t baud, uint32_t data_bits, uint32_t parity, uint32_t stop_bits) {
  // Stands outside the macro because it exists for link 1 alone; atiext_amux_comm_config answers
  // -1 for link 2 itself.
  return tavd_mux::mux_comm_config(&tavd_mux::g_amux_mt, baud, data_bits, parity, stop_bits);
}

}  // extern "C"
