// The multiplexed COMs' side of the two multiplexer instances: the port callbacks that carry
// an instance over its COM's own operations, start and stop of an instance for a link, and
// the link calls of the receive and flush paths.
#include <string.h>

#include "tavd/distribution.h"
#include "tavd/mux.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tav/tav.h"
#include "tavd/com.h"
#include "tavd_log.h"

namespace {

// Both open functions set this length before they start the instance, because the setter refuses
// once it is running.
constexpr uint32_t kLinkReadBufferLen = 3100;

// Links count from 1 and the array from 0, so link 1 is entry 0. There is no range check here:
// callers pass a constant 1 or 2, or test the number first.
acm_amux_link_t& link_record(int link) { return acm_amux_link[link - 1]; }

// Looks the COM up afresh at each call, so a changed com_index takes effect at the next operation.
// The modulo keeps the index inside the table; an index equal to ACM_COM_MAX wraps to entry 0.
const acm_port_oper_st& link_ops(int link) {
  return acm_com_info_st[link_record(link).com_index % ACM_COM_MAX].port_oper;
}

template <int L>
int32_t port_open(const char* name) {
  acm_amux_link_t& rec = link_record(L);
  // A name that does not fit with its terminator leaves the recorded name as it was, though the
  // open below still uses the name passed in. Clearing the whole field first ends the copy with a
  // zero and removes the tail of a longer earlier name.
  if (name != nullptr && strlen(name) < sizeof(rec.name)) {
    memset(rec.name, 0, sizeof(rec.name));
    memcpy(rec.name, name, strlen(name));
  }
  // Ties the link to the COM whose mux_link_num names it, which link_ops relies on afterwards. The
  // loop does not stop at a match, so the highest matching index wins; without a match the old
  // com_index stays.
  for (uint8_t i = 0; i < ACM_COM_MAX; ++i) {
    if (acm_com_info_st[i].mux_link_num.load() == L) rec.com_index = i;
  }
  rec.dev_handle = acm_man_comm_open(name);
  return rec.dev_handle;
}

template <int L>
int32_t port_close(int32_t handle) {
  // The callback receives a handle but no link number, which is why the link is a template
  // argument: each instantiation finds its own COM's operations. A handle of -1 stands for a port
  // that is not open.
  if (handle == -1 || link_ops(L).close == nullptr) return -1;
  return link_ops(L).close(handle);
}

template <int L>
int32_t port_read(int32_t handle, uint8_t* buffer, uint32_t size, int32_t timeout_ms) {
  if (handle == -1 || link_ops(L).receive == nullptr) return -1;
  // The receive operation wants a place for a count, but the caller gets the operation's return
  // value and this count is dropped.
  uint32_t got = 0;
  (void)size;  // the COM's receive takes at most its own read size, below the buffer
  return link_ops(L).receive(handle, buffer, 0, &got, timeout_ms);
}

template <int L>
int32_t port_write(int32_t handle, const uint8_t* data, uint32_t length, int32_t timeout_ms) {
  if (handle == -1 || link_ops(L).send == nullptr) return -1;
  return link_ops(L).send(handle, data, 0, length, timeout_ms);
}

// Accepts any line settings and reports success without touching the COM, so one function serves
// both links.
int32_t port_config(int32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// Registers the port callbacks first and starts the instance last, since the setters refuse while
// it is running. Their results are ignored; what the caller sees is the result of amux_initex.
int32_t open_link1(const char* name) {
  amux_register_open_comm_func(port_open<1>);
  amux_register_close_comm_func(port_close<1>);
  amux_register_read_comm_func(port_read<1>);
  amux_register_write_comm_func(port_write<1>);
  amux_register_config_comm_func(port_config);
  amux_set_read_buffer_len(kLinkReadBufferLen);
  amux_register_state_notify_func(atiext_acm_change_state_cb);
  return amux_initex(name);
}

// Same sequence as open_link1 on the second instance, with the link 2 port functions and its own
// state callback. A callback added to one list is normally needed in the other.
int32_t open_link2(const char* name) {
  amux2_register_open_comm_func(port_open<2>);
  amux2_register_close_comm_func(port_close<2>);
  amux2_register_read_comm_func(port_read<2>);
  amux2_register_write_comm_func(port_write<2>);
  amux2_register_config_comm_func(port_config);
  amux2_set_read_buffer_len(kLinkReadBufferLen);
  amux2_register_state_notify_func(atiext_acm_change_state_cb2);
  return amux2_initex(name);
}

}  // namespace

// Weak, so that a COM test can stand in an instance that opens without a device.
extern "C" __attribute__((weak)) int32_t atiext_amux_open(uint8_t link, uint8_t com_index) {
  // Both numbers are tested before com_index is used to index the COM table.
  if ((link != 1 && link != 2) || com_index >= ACM_COM_MAX) return -1;
  const char* name = acm_com_info_st[com_index].name;
  return link == 1 ? open_link1(name) : open_link2(name);
}

extern "C" void atiext_amux_close(uint8_t link) {
  if (link == 1) amux_exit();
  if (link == 2) amux2_exit();
}

extern "C" int32_t atiext_amux_comm_config(uint8_t link, uint32_t baud, uint32_t data_bits,
                                           uint32_t parity, uint32_t stop_bits) {
  return link == 1 ? amux_comm_config(baud, data_bits, parity, stop_bits) : -1;
}

int32_t dt_amux_link_read(uint8_t link, uint8_t* buffer, uint32_t size, uint8_t* sub_channel,
                          int32_t timeout_ms) {
  if (link != 1 && link != 2) return -1;
  const int32_t rc = link == 1 ? amux_read(0, sub_channel, buffer, size, timeout_ms)
                               : amux2_read(0, sub_channel, buffer, size, timeout_ms);
  // Positive results and the two DLC events pass through. Any other result, errors included,
  // becomes 0, so the caller sees it as nothing read.
  if (rc > 0 || rc == AMUX_READ_DLC_CLOSED || rc == AMUX_READ_DLC_OPENED) return rc;
  return 0;
}

int32_t dt_amux_link_write(uint8_t link, uint8_t sub_channel, const uint8_t* data,
                           uint32_t length) {
  if (link != 1 && link != 2) return -1;
  const int32_t rc = link == 1 ? amux_write(0, sub_channel, data, length)
                               : amux2_write(0, sub_channel, data, length);
  // Turns the multiplexer's 0 for success into the number of octets accepted: a successful write
  // of 20 octets returns 20.
  return rc == 0 ? static_cast<int32_t>(length) : -1;
}

int32_t dt_amux_link_control(uint8_t link, uint8_t sub_channel, uint8_t control_id,
                             uint8_t value) {
  if (link != 1 && link != 2) return -1;
  // The argument points at this function's own copy of value, so anything written back through it
  // does not reach the caller.
  return link == 1 ? amux_link_control(sub_channel, control_id, &value)
                   : amux2_link_control(sub_channel, control_id, &value);
}

int32_t dt_amux_link_restart(uint8_t link, const char*) {
  if (link != 1 && link != 2) return -1;
  // The close has to come first, because the open registers callbacks again and that is refused on
  // a running instance. The COM index is taken from the link record, where port_open left it.
  atiext_amux_close(link);
  return atiext_amux_open(link, link_record(link).com_index);
}
