// Receive thread of every open COM and data distribution: received bytes are found their
// AT channel, cut into command lines and each line routed to tavd's own "OK", to the line
// handler or, after the plug-ins have seen it, to the modem.
#include "tavd/distribution.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "tav/tav.h"
#include "tavd/at_line.h"
#include "tavd/at_log_mask.h"
#include "tavd/channel.h"
#include "tavd/com.h"
#include "tavd/response.h"
#include "tavd/tel_proxy.h"
#include "tavd_log.h"

namespace {

constexpr char kExceptionUrc[] = "\r\n^DEXCPTINFO: 0,5\r\n";
constexpr char kOk[] = "\r\nOK\r\n";
constexpr uint32_t kPollMs = 20;
// Receive calls block until bytes arrive, the client or peer comes or goes, or the thread is
// woken because its COM is being closed: nothing wakes a receive thread at idle.
constexpr int32_t kRecvTimeout = TP_OS_WAIT_FOREVER;
constexpr uint32_t kSocketSetupTimeoutMs = 110000;
constexpr uint32_t kFlushStuckWaitMs = 5000;
constexpr uint32_t kReleaseWaitMs = 1000;
constexpr uint32_t kSocketTypeServer = 1;
constexpr uint32_t kSocketTypeClient = 2;
// Close-channel record sent as data when a socket peer of a channel in data state closes.
constexpr uint8_t kCloseChannelRecord[8] = {0xFE, 0x8F, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00};

bool channel_id_valid(uint32_t channel_id) {
  return channel_id >= 1 && channel_id <= ATIEXT_CHANNEL_MAX;
}

atiext_channel_t& channel_of(uint32_t channel_id) { return g_atiext_channel[channel_id - 1]; }

int32_t send_to_modem(uint32_t channel_id, const uint8_t* bytes, uint32_t length) {
  tel_ati_data_req_st req;
  memset(&req, 0, sizeof(req));
  req.phone_id = channel_of(channel_id).phone_id.load();
  req.channel_id = static_cast<uint8_t>(channel_id);
  req.data = bytes;
  req.length = static_cast<uint16_t>(length);
  req.flag = 0;
  return tel_ati_data_send(&req);
}

void open_modem_channel(uint32_t channel_id) {
  tel_ati_chl_req_st req;
  memset(&req, 0, sizeof(req));
  req.phone_id = channel_of(channel_id).phone_id.load();
  req.channel_id = static_cast<uint8_t>(channel_id);
  tel_ati_chl_open(&req);
}

// Queues a heap copy of text on one queue of the channel. -> 0 or -1.
int32_t queue_copy(uint32_t channel_id, uint8_t queue_bit, const char* text, uint32_t length) {
  auto* copy = static_cast<uint8_t*>(malloc(length + 1));
  if (copy == nullptr) return -1;
  memcpy(copy, text, length);
  copy[length] = 0;
  return tp_atiext_add_buffer_node_to_at_queue_ex(static_cast<uint8_t>(channel_id), queue_bit, 0,
                                                  ATIEXT_NODE_KIND_TEXT, copy, 0, length);
}

// Queues the code-100 error response, worded as the CMEE mode asks.
int32_t queue_error_100(uint32_t channel_id) {
  atiext_at_rsp_st rsp{};
  if (sc_atiext_cme_error(&rsp, ATIEXT_CME_ERROR_UNKNOWN) != 0) return -1;
  const int32_t result =
      queue_copy(channel_id, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE, rsp.str, rsp.len);
  free(rsp.str);
  return result;
}

// A line for the modem: plug-ins first, then the telephony library. -> 0 or -1.
int32_t line_to_modem(uint32_t channel_id, uint8_t* line, uint32_t length) {
  uint16_t remaining = static_cast<uint16_t>(length);
  atiext_handle_aep_distribute_data(channel_id, line, &remaining);
  if (remaining == 0) return 0;
  if (remaining > length) remaining = static_cast<uint16_t>(length);
  open_modem_channel(channel_id);
  TAVD_LOG("[ATIEXT][FLOW]: Send to HLS data:\n");
  std::string masked;
  if (atiext_log_mask(line, remaining, &masked)) {
    tp_os_buf_output_ext(TAVD_LOG_MODULE_ATIEXT, TP_OS_LOG_FLOW, "trace_data", masked.data(),
                         static_cast<uint32_t>(masked.size()));
  } else {
    tp_os_buf_output_ext(TAVD_LOG_MODULE_ATIEXT, TP_OS_LOG_FLOW, "trace_data", line, remaining);
  }
  int32_t result = send_to_modem(channel_id, line, remaining);
  if (result < 0) {
    queue_error_100(channel_id);
    result = -1;
  } else {
    result = 0;
  }
  TAVD_LOG("[ATIEXT][FLOW]: Send to HLS result is %d!\n", result);
  return result;
}

// Handles one finished line of the uplink queue. -> 0 or -1.
int32_t dispatch_line(uint32_t channel_id, uint8_t* line, uint32_t length) {
  length = dt_apply_backspace(line, length, g_atiext_dte_settings.s5.load());
  if (length == 0) return 0;
  switch (dt_classify_line(line, length)) {
    case DT_LINE_TO_HANDLER:
      dt_amux_set_current_channel_id(static_cast<uint8_t>(channel_id));
      return dt_at_handle_cmd_line(reinterpret_cast<const char*>(line), length, channel_id) < 0
                 ? -1
                 : 0;
    case DT_LINE_ANSWER_OK:
      TAVD_LOG("[ATIEXT][FLOW]: return OK!!\n");
      return queue_copy(channel_id, ATIEXT_CHANNEL_AT_RESPONSE_QUEUE, kOk, sizeof(kOk) - 1);
    case DT_LINE_TO_MODEM:
      break;
  }
  return line_to_modem(channel_id, line, length);
}

// Puts the lines of the input into the uplink queue. -> 0, or -1 when the input is dropped.
int32_t queue_lines(uint32_t channel_id, uint8_t* bytes, uint32_t length) {
  const uint8_t id = static_cast<uint8_t>(channel_id);
  atiext_buffer_node_t* tail = dt_get_last_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE);
  const bool tail_unfinished =
      tail != nullptr && tail->length > 0 &&
      !dt_line_is_finished(tail->data + tail->offset, tail->length);
  std::vector<dt_line_span_st> lines;
  dt_split_input_lines(bytes, length, g_atiext_dte_settings.s3.load(),
                       g_atiext_dte_settings.s4.load(), tail_unfinished, &lines);
  for (const auto& line : lines) {
    if (line.length > DT_LINE_MAX) {
      TAVD_LOG("[ATIEXT][FLOW]: Data distribute failure!- line too long, input dropped!\n");
      return -1;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const dt_line_span_st& line = lines[i];
    if (i == 0 && tail_unfinished) {
      const uint32_t combined = tail->length + line.length;
      if (combined > DT_LINE_MAX) {
        TAVD_LOG("[ATIEXT][FLOW]: Data distribute failure!- line too long, input dropped!\n");
        dt_del_last_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE);
        return -1;
      }
      auto* text = static_cast<uint8_t*>(malloc(combined));
      if (text == nullptr) {
        TAVD_LOG_ERR("[ATIEXT][FLOW]: Data distribute malloc failure 2!\n");
        return -1;
      }
      memcpy(text, tail->data + tail->offset, tail->length);
      memcpy(text + tail->length, bytes + line.start, line.length);
      dt_del_last_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE);
      if (tp_atiext_add_buffer_node_to_at_queue_ex(id, ATIEXT_CHANNEL_UPLINK_QUEUE, 0,
                                                   ATIEXT_NODE_KIND_TEXT, text, 0,
                                                   combined) != 0) {
        TAVD_LOG_ERR("[ATIEXT][FLOW]: Data distribute malloc failure 2!\n");
        return -1;
      }
      continue;
    }
    auto* text = static_cast<uint8_t*>(malloc(line.length));
    if (text != nullptr) memcpy(text, bytes + line.start, line.length);
    if (text == nullptr ||
        tp_atiext_add_buffer_node_to_at_queue_ex(id, ATIEXT_CHANNEL_UPLINK_QUEUE, 0,
                                                 ATIEXT_NODE_KIND_TEXT, text, 0,
                                                 line.length) != 0) {
      TAVD_LOG_ERR("[ATIEXT][FLOW]: Data distribute malloc failure!\n");
      return -1;
    }
  }
  return 0;
}

// Walks the uplink queue: finished lines are handled and deleted, an unfinished one stays.
// -> the result of the last handled line.
int32_t dispatch_lines(uint32_t channel_id) {
  const uint8_t id = static_cast<uint8_t>(channel_id);
  int32_t result = 0;
  atiext_buffer_node_t* node = dt_get_first_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE);
  while (node != nullptr) {
    atiext_buffer_node_t* next = node->next;
    if (node->length == 0 || node->data == nullptr) {
      dt_del_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE, node);
    } else if (dt_line_is_finished(node->data + node->offset, node->length)) {
      result = dispatch_line(channel_id, node->data + node->offset, node->length);
      dt_del_node_in_queue(id, ATIEXT_CHANNEL_UPLINK_QUEUE, node);
    }
    node = next;
  }
  return result;
}

// Pseudo-terminal client gone: the flush thread releases the COM's channel.
void on_pty_link_lost(uint8_t index) {
  acm_com_info_t& com = acm_com_info_st[index];
  TAVD_LOG("[ATIEXT][FLOW]: com link disconnect!\n");
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  if (atiext_get_com_channels(index, channels) <= 0) return;
  if (com.com_status.load() == ATIEXT_COM_LINK_LOST) return;
  com.com_status = ATIEXT_COM_LINK_LOST;
  const int32_t sema = com.flush_sema.load();
  if (sema < 0) return;
  int32_t count = tp_os_sema_count_get(sema);
  TAVD_LOG("[ATIEXT][FLOW]: com link disconnect! sema_count:%d\n", count);
  if (count == 0) {
    tp_os_sema_put(sema);
    // The next client's bytes must not land on the channel being released: wait (bounded)
    // until the flush thread has released it.
    for (uint32_t waited = 0; waited < kReleaseWaitMs &&
                              com.com_status.load() == ATIEXT_COM_LINK_LOST &&
                              !tp_os_thread_stop_requested();
         waited += 5) {
      tp_os_thread_sleep(5);
    }
    return;
  }
  if (pty_write_timeout_count.load() == 0) return;
  // The flush thread is stuck in a write to the departed client.
  TAVD_LOG("[ATIEXT][FLOW]: com link disconnect!  begin pty_write_timeout_count:%d\n",
           pty_write_timeout_count.load());
  board::sleep_scaled_ms(kFlushStuckWaitMs);
  count = tp_os_sema_count_get(sema);
  const int32_t stuck = pty_write_timeout_count.load();
  TAVD_LOG("[ATIEXT][FLOW]: com link disconnect! sema_count:%d, pty_write_timeout_count:%d\n",
           count, stuck);
  if (count != 0 && stuck != 0) tav_kill_self_if_flush_tty_dead();
}

// Socket peer closed: the channel is closed on the modem side and the COM closed through
// the PUB_ITC thread (a COM cannot close itself from its own receive thread).
void on_socket_closed(uint8_t index) {
  acm_com_info_t& com = acm_com_info_st[index];
  TAVD_LOG("[ATIEXT][FLOW]: socket link disconnect !\n");
  uint8_t channel_id = 0;
  if (acm_get_channel_id(index, 0, &channel_id) == 0) {
    TAVD_LOG("[ATIEXT][FLOW]:socket link disconnect channel_id=%d!\n", channel_id);
    if (channel_of(channel_id).channel_stat.load() == ATIEXT_CHANNEL_DATA_STATE) {
      send_to_modem(channel_id, kCloseChannelRecord, sizeof(kCloseChannelRecord));
      TAVD_LOG("[ATIEXT][FLOW]:send pdu to close channel!\n");
    }
  }
  if (cfg_get_tav_socket_type() == kSocketTypeClient) tp_atiext_send_urc(kExceptionUrc, 0);
  tp_os_thread_sleep(kPollMs);
  acm_com_close_req_st req;
  req.com_id = com.com_id.load();
  tp_comm_channel_post_msg(0, MSG_ATIEXT_COM_CLOSE_REQ, &req, sizeof(req));
  tp_os_thread_sleep(kPollMs);
}

// Channel set-up of a socket COM on the modem side.
void socket_channel_setup(uint8_t index) {
  acm_com_info_t& com = acm_com_info_st[index];
  uint8_t channel_id = 0;
  if (acm_get_channel_id(index, 0, &channel_id) != 0) return;
  open_modem_channel(channel_id);
  char cmd[64];
  if (cfg_get_tav_socket_type() == kSocketTypeServer) {
    // The socket number of the COM name ("socket3" -> 3); only its digits enter the command.
    const char* number = strstr(com.name, "socket") + strlen("socket");
    const size_t digits = strspn(number, "0123456789");
    snprintf(cmd, sizeof(cmd), "AT^DSCR=%.*s,1\r", static_cast<int>(digits < 5 ? digits : 5),
             number);
  } else {
    snprintf(cmd, sizeof(cmd), "AT^DSCR=1,1\r");
  }
  char rsp[50];
  tp_misc_at_cmd_sync_send_on_channel(channel_id, cmd, rsp, sizeof(rsp), kSocketSetupTimeoutMs,
                                      channel_of(channel_id).phone_id.load());
  tp_os_thread_sleep(10);
}

void receive_bytes(uint8_t index, uint32_t length) {
  acm_com_info_t& com = acm_com_info_st[index];
  // A new client's bytes wait until the flush thread has released the departed client's
  // channel: that release frees the channel's queues, with anything queued for them.
  while (com.com_status.load() == ATIEXT_COM_LINK_LOST) {
    if (com.closing_flag.load() != 0 || tp_os_thread_stop_requested()) return;
    tp_os_thread_sleep(5);
  }
  uint8_t channel_id = 0;
  if (acm_get_channel_id(index, 0, &channel_id) != 0) return;  // no free channel: dropped
  dt_distribute_input_st input{com.recv_buffer, com.recv_offset, length};
  if (tp_atiext_data_distribute(channel_id, &input) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: General com distribute data failure\n");
  }
}

// One step of a multiplexed COM: a read from its multiplexer link.
void amux_receive_step(uint8_t index) {
  acm_com_info_t& com = acm_com_info_st[index];
  const uint8_t link = com.mux_link_num.load();
  if (link != 1 && link != 2) {
    TAVD_LOG("[ATIEXT][FLOW]: Read data from amux link failed!-too many amux coms\n");
    tp_os_thread_sleep(kPollMs);
    return;
  }
  uint8_t sub_channel = 0;
  const int32_t rc = dt_amux_link_read(link, com.recv_buffer, ACM_AMUX_RECV_BUF_SIZE,
                                       &sub_channel, kRecvTimeout);
  uint8_t channel_id = 0;
  if (rc >= 1 && rc <= static_cast<int32_t>(ACM_AMUX_RECV_BUF_SIZE)) {
    if (acm_get_channel_id(index, sub_channel, &channel_id) != 0) return;
    dt_distribute_input_st input{com.recv_buffer, 0, static_cast<uint32_t>(rc)};
    if (tp_atiext_data_distribute(channel_id, &input) != 0) {
      TAVD_LOG("[ATIEXT][FLOW]: Amux com distribute data error\n");
    }
  } else if (rc == DT_AMUX_LINK_CLOSED) {
    TAVD_LOG("[ATIEXT][FLOW]: amux return link close\n");
    if (com.mux_link_up.load() != 0 && acm_get_channel_id(index, sub_channel, &channel_id) == 0) {
      atiext_close_channel(channel_id);
    }
  } else if (rc == DT_AMUX_LINK_OPENED) {
    TAVD_LOG("[ATIEXT][FLOW]: amux return link open\n");
    if (sub_channel != 0) acm_get_channel_id(index, sub_channel, &channel_id);
  }
}

}  // namespace

void dt_modem_status_check(uint32_t phone_id) {
  uint8_t status = 0xFF;
  if (at_modem_query_status(&status) != 0 || status != TAV_MODEM_STATUS_EXCEPTION) return;
  TAVD_LOG("[ATIEXT][FLOW]: send ^DEXCPTINFO\n");
  tp_atiext_send_urc(kExceptionUrc, phone_id);
  at_modem_handle_exception();
}

int32_t tp_atiext_data_distribute(uint32_t channel_id, dt_distribute_input_st* input) {
  if (!channel_id_valid(channel_id) || input == nullptr || input->buffer == nullptr ||
      input->length == 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Data distribute failure!- parameter error!\n");
    return -1;
  }
  uint8_t* bytes = input->buffer + input->offset;
  const uint32_t length = input->length;
  input->offset = 0;
  input->length = 0;

  atiext_channel_t& channel = channel_of(channel_id);
  dt_modem_status_check(channel.phone_id.load());

  switch (channel.channel_stat.load()) {
    case ATIEXT_CHANNEL_DATA_STATE:
      send_to_modem(channel_id, bytes, length);
      return 0;
    case ATIEXT_CHANNEL_DATA_SUSPEND:
      return 0;
    default:
      break;
  }
  if (g_atiext_dte_settings.echo.load() == 1) dt_amux_write_data(channel_id, bytes, length);
  if (queue_lines(channel_id, bytes, length) != 0) return -1;
  return dispatch_lines(channel_id);
}

void acm_com_recv_thread(void* com_record) {
  tp_os_thread_signal_register();
  const uint8_t index = acm_get_com_index_by_record(com_record);
  if (index == ACM_COM_INDEX_NONE) return;
  acm_com_info_t& com = acm_com_info_st[index];
  if (acm_init_and_open_com(index) != 0) {
    TAVD_LOG("[ATIEXT][FLOW]: Init and open com failed\n");
    return;
  }
  if (strstr(com.name, "socket") != nullptr) socket_channel_setup(index);
  const int32_t self = tp_os_thread_self();
  while (com.recv_thread_id.load() != self) {
    if (tp_os_thread_stop_requested()) return;
    tp_os_thread_sleep(kPollMs);
  }

  while (com.recv_buffer != nullptr && !tp_os_thread_stop_requested()) {
    if (com.mux_flag.load() != 0) {
      amux_receive_step(index);
      continue;
    }
    if (com.closing_flag.load() != 0) {
      TAVD_LOG("[ATIEXT][FLOW]: COM is going to close\n");
      return;
    }
    uint32_t length = 0;
    const int32_t rc =
        acm_man_comm_receive(index, com.recv_buffer, com.recv_offset, &length, kRecvTimeout);
    if (rc > 0) {
      receive_bytes(index, length > 0 ? length : static_cast<uint32_t>(rc));
    } else if (rc == ACM_RECV_PTY_LINK_LOST) {
      on_pty_link_lost(index);
    } else if (rc == ACM_RECV_SOCKET_CLOSED) {
      on_socket_closed(index);
      return;
    } else {
      tp_os_thread_sleep(kPollMs);
    }
  }
}
