// Inside of a 27.010 multiplexer instance: its records and the functions behind the
// amux_* / amux2_* entry points (src/mux.cpp, src/mux_api.cpp).
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "tavd/mux.h"

namespace tavd_mux {

// One transmit record; the data follows the record in the same allocation.
struct tx_record_st {
  uint16_t length;
  uint8_t kind;  // 0 payload, 1 ready frame
  uint8_t cr;    // 1 = response (C/R set in the address)
  uint8_t* data;
};

struct tx_fifo_st {
  int16_t write = 0;
  int16_t read = 0;
  int16_t capacity = AMUX_FIFO_DEPTH;
  int16_t count = 0;
  bool full = false;
  std::mutex lock;  // "fifo_mutex"
  tx_record_st* items[AMUX_FIFO_DEPTH] = {};
};

// One receive node; a data node's bytes follow it (at least 128), a state node has none.
struct rx_node_st {
  uint8_t link;
  uint8_t dlc;
  uint8_t* data;    // nullptr for a state node
  uint16_t length;  // data length, or the state
  rx_node_st* next;
};

struct dlc_rec_st {
  uint32_t in_use = 0;
  uint8_t state = 1;
  tx_record_st* held = nullptr;  // last own control frame awaiting an answer
  uint8_t t1_retry = 0;
  uint8_t t2_retry = 0;
  uint16_t n1 = AMUX_N1;
  uint16_t t1 = 300;
  uint8_t n2 = 4;
  uint8_t conv_layer = 0;
  uint8_t priority = 7;
  uint8_t v24 = 0;
  uint8_t link_byte = 0;
  uint8_t link_mode = 1;  // 1 command, 0 data
};

struct amux_inst_st {
  amux_inst_st(uint32_t module_number, const char* instance_name, const char* dispatch,
               const char* send, const char* recv, const char* dispatch_task)
      : module(module_number),
        name(instance_name),
        dispatch_name(dispatch),
        send_name(send),
        recv_name(recv),
        dispatch_task_name(dispatch_task) {}

  const uint32_t module;
  const char* const name;
  const char* const dispatch_name;
  const char* const send_name;
  const char* const recv_name;
  const char* const dispatch_task_name;
  const uint8_t option = AMUX_OPTION_ADVANCED;

  std::mutex init_exit_mutex;  // "g_mux_init_exit_mutex"
  std::atomic<bool> initialised{false};
  char device[100] = {};
  uint8_t kind = 0;
  std::atomic<int32_t> handle{-1};

  amux_open_comm_fn cb_open = nullptr;
  amux_close_comm_fn cb_close = nullptr;
  amux_write_comm_fn cb_write = nullptr;
  amux_read_comm_fn cb_read = nullptr;
  amux_config_comm_fn cb_config = nullptr;
  uint32_t cb_read_len = 0;
  amux_state_notify_fn cb_state = nullptr;
  bool registered = false;

  uint8_t* read_buffer = nullptr;
  uint32_t read_buffer_len = 0;
  std::atomic<uint8_t> mode{0};
  std::atomic<uint8_t> awake{1};
  std::atomic<bool> rx_reset{false};
  fmux_decoder_st decoder;

  std::mutex dlc_mutex;  // DLC records, counters and DLC 0's held frame
  dlc_rec_st dlc[AMUX_DLC_MAX];
  uint8_t open_count = 0;
  uint8_t close_done = 0;
  uint8_t pending = 0;  // own MSC (0xE3) or SNC (0xD3) awaiting its response
  uint8_t test_flag = 0;
  std::atomic<bool> closing_down{false};

  tx_fifo_st fifo[AMUX_DLC_MAX];
  // Semaphores of the OS library, made at the first start and kept for the process.
  std::atomic<int32_t> down_sema{-1};   // "g_mux_down_msg_sema_id"
  std::atomic<int32_t> close_sema{-1};  // "close_mutex"
  std::atomic<int32_t> resp_sema{-1};   // response wait of DLC 0
  std::mutex write_mutex;    // "g_mux_write_mutex"
  std::mutex uih_assm_mutex; // "g_mux_uih_assm_mutex"

  std::mutex rx_mutex;  // "cmd_cb_st.rx_mutex"
  std::atomic<int32_t> rx_sema{-1};  // "cmd_cb_st.rx_sema"
  rx_node_st* rx_head = nullptr;
  rx_node_st* rx_tail = nullptr;
  uint32_t rx_count = 0;

  std::atomic<int32_t> dispatch_queue{-1};
  std::atomic<int32_t> t2_timer{-1};
  std::atomic<bool> send_running{false};
  std::atomic<bool> recv_running{false};
  std::atomic<bool> dispatch_running{false};
  std::atomic<int32_t> send_thread{-1};
  std::atomic<int32_t> recv_thread{-1};
  std::atomic<int32_t> dispatch_thread{-1};
};

extern amux_inst_st g_amux_mt;   // link 1
extern amux_inst_st g_amux2_mt;  // link 2

int32_t mux_initex(amux_inst_st* inst, const char* device_name);
int32_t mux_exit(amux_inst_st* inst);
int32_t mux_write(amux_inst_st* inst, uint32_t context, uint8_t dlc, const uint8_t* data,
                  uint32_t length);
int32_t mux_read(amux_inst_st* inst, uint32_t context, uint8_t* dlc_out, uint8_t* buffer,
                 uint32_t size, int32_t timeout_ms);
int32_t mux_link_control(amux_inst_st* inst, uint8_t dlc, uint8_t control, uint8_t* argument);
int32_t mux_msc_set(amux_inst_st* inst, uint8_t dlc, uint8_t signals);
int32_t mux_snc_set(amux_inst_st* inst, uint8_t dlc, uint8_t services);
int32_t mux_comm_config(amux_inst_st* inst, uint32_t baud, uint32_t data_bits, uint32_t parity,
                        uint32_t stop_bits);
int32_t mux_set_mode(amux_inst_st* inst, uint8_t mode);

}  // namespace tavd_mux
