// Downlink path: the modem response callback, modem-data handling, line-state events, the
// flush thread of every open COM and the writers to the COM.
#include "tavd/response.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "tav/tav.h"
#include "tavd/channel.h"
#include "tavd/com.h"
#include "tavd/at_log_mask.h"
#include "tavd/distribution.h"
#include "tavd_log.h"

namespace {

// Milliseconds. Used both as the pause before a line-state flag is applied and as the polling step
// while the flush thread waits for the receive thread.
constexpr uint32_t kPollMs = 20;
// The prefixes are arrays, not pointers, because the code takes their length as sizeof minus the
// final zero: 12 bytes for this one and 14 for the next.
constexpr char kRtcPrefix[] = "\r\n^DRATRTC: ";
constexpr char kCmePrefix[] = "\r\n+CME ERROR: ";
// Bytes of a downlink text shown in the log.
constexpr uint32_t kLogBytes = 49;

// Channel ids start at 1, so 0 can mean "no channel" in the lists filled by
// atiext_get_com_channels.
bool channel_id_valid(uint32_t channel_id) {
  return channel_id >= 1 && channel_id <= ATIEXT_CHANNEL_MAX;
}

// The id must have passed channel_id_valid: channel 1 is element 0, and an id of 0 would wrap
// around to a huge index.
atiext_channel_t& channel_of(uint32_t channel_id) { return g_atiext_channel[channel_id - 1]; }

// One ready node of a response queue: logged, then its line-state flag applied or its text
// written.
void handle_ready(uint32_t channel_id, const uint8_t* text, uint32_t length, uint8_t flag) {
  // Text is logged just in the command state, which keeps user data of a data connection out of
  // the log. Masking covers the whole text before it is cut to 49 bytes; cutting first could split
  // a command so that its credential is no longer recognised.
  if (channel_of(channel_id).channel_stat.load() == ATIEXT_CHANNEL_CMD_STATE && text != nullptr &&
      length > 0) {
    // The first bytes, credentials masked (a modem that echoes repeats the command line).
    const std::string shown =
        atiext_log_text(reinterpret_cast<const char*>(text),
                        strnlen(reinterpret_cast<const char*>(text), length))
            .substr(0, kLogBytes);
    TAVD_LOG("[ATIEXT][FLOW]: channel(%d)downlink: %s\n", static_cast<int>(channel_id),
             shown.c_str());
  }
  // The flag takes precedence: a node with a non-zero flag changes the line state and its text
  // isn't written. The sleep runs on the COM's flush thread, so it also holds up the other
  // channels of that COM.
  if (flag != 0) {
    tp_os_thread_sleep(kPollMs);
    acm_modem_flag_handle(channel_id, flag);
  } else if (text != nullptr && length > 0) {
    acm_write_channel_response(channel_id, text, 0, length);
  }
}

// The result of modem-data handling. It is handled at once, in the pass that took the raw
// node, so it keeps its place among the responses and never competes with newer modem data
// for room in the bounded queue.
void deliver_ready(uint32_t channel_id, uint8_t* text, uint32_t length, uint8_t flag) {
  // Takes over text and frees it after the write, so callers must not touch it afterwards. A null
  // text is fine for a pure flag event.
  handle_ready(channel_id, text, length, flag);
  free(text);
}


// The modem's time-stamp request answered with the application processor's clock.
// -> the new zero-terminated text (its length leaves the zero byte out: only the text goes
// to the client), or nullptr.
uint8_t* build_rtc_text(const uint8_t* text, uint32_t length, uint32_t at, uint32_t* out_len) {
  // The caller found the prefix at this offset, so after can't exceed length and the subtraction
  // below doesn't wrap. With the prefix at offset 0, parsing starts at byte 12.
  const uint32_t after = at + sizeof(kRtcPrefix) - 1;
  // Starts at 0 so that the reply has a defined number even if the parser stores nothing.
  int32_t number = 0;
  atiext_parse_int_bounded(text + after, length - after, &number);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char buffer[128];
  // struct tm counts years from 1900 and months from 0, hence the additions. The nanoseconds
  // become three-digit milliseconds: 6000000 gives "006". The reply brings its own closing OK
  // because it replaces the modem's text as a whole.
  const int n = snprintf(buffer, sizeof(buffer),
                         "\r\n^DRATRTC: \"%04d-%02d-%02d %02d:%02d:%02d.%03ld\",%lu\r\n\r\nOK\r\n",
                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec, now.tv_nsec / 1000000L,
                         static_cast<unsigned long>(static_cast<uint32_t>(number)));
  // snprintf returns the length the full text would need, so a value of 128 or more means the text
  // was cut. The caller then sends the modem's own text instead.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return nullptr;
  auto* out = static_cast<uint8_t*>(malloc(static_cast<size_t>(n) + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, buffer, static_cast<size_t>(n) + 1);
  *out_len = static_cast<uint32_t>(n);
  return out;
}

// CMEE mode 2: the error line translated to its text. -> true when the modem text was
// replaced (and freed) or dropped, false when it stays as it is.
bool translate_cme_text(uint32_t channel_id, uint8_t* text, uint32_t length, uint32_t at) {
  const uint32_t after = at + sizeof(kCmePrefix) - 1;
  int32_t number = 0;
  // Both early returns come before the free, so on false the caller still owns an unchanged text
  // and delivers the numeric form.
  if (atiext_parse_int_bounded(text + after, length - after, &number) != 0) return false;
  const char* meaning = atiext_modem_error_text(number);
  if (meaning == nullptr) return false;
  // The number is already parsed, so the modem text can go. From here on the result must be true,
  // or the caller would deliver freed memory.
  free(text);
  const size_t n = sizeof(kCmePrefix) - 1 + strlen(meaning);
  auto* out = static_cast<uint8_t*>(malloc(n + 1));
  if (out == nullptr) return true;  // the response is dropped
  memcpy(out, kCmePrefix, sizeof(kCmePrefix) - 1);
  memcpy(out + sizeof(kCmePrefix) - 1, meaning, strlen(meaning));
  out[n] = 0;
  deliver_ready(channel_id, out, static_cast<uint32_t>(n), 0);  // the text, not its zero
  return true;
}

// Writes bytes to the channel's owner COM, plain or multiplexed. For a multiplexed COM the
// write is made only when the link-up word fits the sub-channel (respect_link_up).
// -> 0 written, 1 skipped, -1 failed.
int32_t write_to_com(uint32_t channel_id, uint8_t owner, const uint8_t* data, uint32_t length,
                     bool respect_link_up, bool* mux_out) {
  // owner must be below ACM_COM_MAX; both writers check it before calling.
  acm_com_info_t& com = acm_com_info_st[owner];
  const bool mux = com.mux_flag.load() != 0;
  *mux_out = mux;
  if (!mux) {
    const int32_t written =
        acm_man_comm_write(owner, data, 0, length, TP_OS_WAIT_FOREVER);
    // The two modes differ here as well: with respect_link_up a short write is a failure, without
    // it any result other than -1 counts as written.
    if (respect_link_up) return written == static_cast<int32_t>(length) ? 0 : -1;
    return written == -1 ? -1 : 0;
  }
  const uint8_t link_id = channel_of(channel_id).link_id.load();
  const uint32_t up = com.mux_link_up.load();
  // Sub-channel 0 is written while the link-up word is 0, the others while it is 1. For example,
  // link_id 2 with the word at 0 returns 1 and nothing is sent.
  if (respect_link_up && !((link_id == 0 && up == 0) || (link_id != 0 && up == 1))) return 1;
  const uint8_t link = com.mux_link_num.load();
  if (link != 1 && link != 2) {
    TAVD_LOG("[ATIEXT][FLOW]: Write data to amux com failure!-only support two amux com!\n");
    return -1;
  }
  if (dt_amux_link_write(link, link_id, data, length) < 0) {
    TAVD_LOG("[ATIEXT][FLOW]: write data to amux link failed!\n");
    return -1;
  }
  return 0;
}

// In the data and suspended states the bytes must pass unchanged, so formatting is limited to the
// command state. There it is needed when verbose is off or when S3 or S4 differ from carriage
// return (13) and line feed (10). With the usual settings the copy is avoided.
bool needs_formatting(uint32_t channel_id) {
  if (channel_of(channel_id).channel_stat.load() != ATIEXT_CHANNEL_CMD_STATE) return false;
  return g_atiext_dte_settings.verbose.load() == 0 || g_atiext_dte_settings.s3.load() != 13 ||
         g_atiext_dte_settings.s4.load() != 10;
}

// A zero-terminated, formatted copy of text. -> the copy (free it) and its length.
uint8_t* formatted_copy(const uint8_t* text, uint32_t length, uint32_t* out_len) {
  // The formatter works in place, so the caller's const text is copied first. The extra byte holds
  // the final zero, which relies on the formatter not returning more than length.
  auto* copy = static_cast<uint8_t*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  const uint32_t n = atiext_format_result_codes(copy, length);
  copy[n] = 0;
  *out_len = n;
  return copy;
}

// True once the receive thread has seen the client of the channel's COM go: what is still
// queued for that client is left to the channel's release, which drops it, so none of it
// reaches the next client.
bool owner_link_lost(uint32_t channel_id) {
  // The range test protects the array access for a channel that has no COM.
  const uint8_t owner = channel_of(channel_id).owner.load();
  return owner < ACM_COM_MAX && acm_com_info_st[owner].com_status.load() == ATIEXT_COM_LINK_LOST;
}

void drain_queue(uint32_t channel_id, uint8_t queue_bit) {
  const uint8_t id = static_cast<uint8_t>(channel_id);
  atiext_buffer_node_t* node;
  // The link is tested again before each node is taken, so a client that goes away in the middle
  // of a long queue stops the output at the next node.
  while (!owner_link_lost(channel_id) &&
         (node = dt_take_first_node_in_queue(id, queue_bit)) != nullptr) {
    if (node->kind == ATIEXT_NODE_KIND_MODEM_DATA) {
      uint8_t* text = node->data;
      const uint32_t length = node->length;
      const uint8_t flag = node->flag;
      // acm_modem_data_handle frees the pointer it gets, so that must be the start of the
      // allocation. The payload is moved down instead of passing data + offset; memmove is needed
      // because the two ranges can overlap.
      if (text != nullptr && node->offset != 0) memmove(text, text + node->offset, length);
      // The buffer now belongs to this function, so it is detached before the node is released.
      // The fields were copied out above because the node must not be read after that.
      node->data = nullptr;
      dt_release_taken_node(id, queue_bit, node, 0);
      acm_modem_data_handle(channel_id, text, length, flag);
      continue;
    }
    // Other nodes keep their buffer until it has been written, so an offset can simply be added
    // here. The release comes afterwards.
    handle_ready(channel_id, node->data != nullptr ? node->data + node->offset : nullptr,
                 node->length, node->flag);
    dt_release_taken_node(id, queue_bit, node, 1);
  }
}

// Serves the COM's channels one after another. Within a channel, local responses go out before
// modem responses, whatever order they were queued in.
void drain_com(uint8_t index) {
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  const int32_t count = atiext_get_com_channels(index, channels);
  for (int32_t i = 0; i < count && i < ATIEXT_CHANNEL_MAX; ++i) {
    if (channels[i] == 0) continue;
    drain_queue(channels[i], ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE);
    drain_queue(channels[i], ATIEXT_CHANNEL_AT_RESPONSE_QUEUE);
  }
}

// The receive thread saw the client or link go: release what the COM had bound.
void handle_link_lost(uint8_t index) {
  acm_com_info_t& com = acm_com_info_st[index];
  uint8_t channels[ATIEXT_CHANNEL_MAX];
  const int32_t count = atiext_get_com_channels(index, channels);
  // On a multiplexed COM whose link is up, all sub-channels depend on the lost link, so each is
  // closed before the link is restarted and marked down. In the other case just the first channel
  // in the list is closed.
  if (com.mux_flag.load() != 0 && com.mux_link_up.load() != 0) {
    for (int32_t i = 0; i < count && i < ATIEXT_CHANNEL_MAX; ++i) {
      if (channels[i] != 0) atiext_close_channel(channels[i]);
    }
    dt_amux_link_restart(com.mux_link_num.load(), com.name);
    com.mux_link_up = 0;
  } else if (count > 0 && channels[0] != 0) {
    atiext_close_channel(channels[0]);
  }
  // Reset last: while the status is LINK_LOST, owner_link_lost keeps the old client's queued text
  // from being sent. Resetting it before the channels are closed would lift that block too early.
  com.com_status = ATIEXT_COM_OPEN;
}

}  // namespace

// Takes over text on every path: it is freed on rejection or handed to the queue. The calling
// thread does no more than check and enqueue; the translation and the write happen later on the
// flush thread, which recognises the node by its MODEM_DATA kind.
int32_t atiext_acm_modem_response_cb(uint32_t channel_id, uint8_t* text, uint32_t length,
                                     uint8_t flag) {
  if (!channel_id_valid(channel_id)) {
    TAVD_LOG("[ATIEXT][FLOW]: modem response for invalid channel %u dropped\n", channel_id);
    free(text);
    return -1;
  }
  if (channel_of(channel_id).owner.load() == ATIEXT_CHANNEL_OWNER_NONE) {
    TAVD_LOG("[ATIEXT][FLOW]: modem response for channel %u without owner dropped (%u bytes, "
             "flag %u)\n",
             channel_id, length, flag);
    free(text);
    return -1;
  }
  if (text == nullptr) {
    // Neither text nor flag means there is nothing to deliver.
    if (flag == 0) return -1;
    // A line-state event: carried with an empty buffer through the same queue.
    text = static_cast<uint8_t*>(malloc(1));
    if (text == nullptr) return -1;
    text[0] = 0;
    length = 0;
  }
  return tp_atiext_add_buffer_node_to_at_queue_ex(static_cast<uint8_t>(channel_id),
                                                  ATIEXT_CHANNEL_AT_RESPONSE_QUEUE, flag,
                                                  ATIEXT_NODE_KIND_MODEM_DATA, text, 0, length);
}

// Turns one raw modem node into what the client gets, and takes over text. A time-stamp request is
// answered locally, an error line is adapted to the CMEE mode, and other text passes as it is.
// Everything ends in deliver_ready, apart from input that is dropped.
void acm_modem_data_handle(uint32_t channel_id, uint8_t* text, uint32_t length, uint8_t flag) {
  if (!channel_id_valid(channel_id)) {
    free(text);
    return;
  }
  atiext_channel_t& channel = channel_of(channel_id);
  if (text == nullptr || length == 0) {
    free(text);
    // An empty buffer with a flag is the line-state event queued by the callback. The plug-ins
    // hear of it before the channel state changes. Without a flag the node is dropped.
    if (flag != 0) {
      uint16_t none = 0;
      atiext_handle_aep_unsolited_com(channel.phone_id.load(), nullptr, &none, flag);
      deliver_ready(channel_id, nullptr, 0, flag);
    }
    return;
  }

  // The prefix may stand anywhere in the text. If no reply can be built, the code falls through
  // and the original text is delivered.
  const int32_t rtc_at = atiext_find_text(text, length, kRtcPrefix);
  if (rtc_at >= 0) {
    uint32_t rtc_len = 0;
    uint8_t* rtc = build_rtc_text(text, length, static_cast<uint32_t>(rtc_at), &rtc_len);
    if (rtc != nullptr) {
      TAVD_LOG("[ATI][FLOW]: acm_modem_data_handle rtc_buffer_ptr:%s\n",
               reinterpret_cast<const char*>(rtc));
      free(text);
      deliver_ready(channel_id, rtc, rtc_len, 0);
      return;
    }
  }

  const uint8_t mode = g_atiext_dte_settings.cmee_mode.load();
  // Outside the command state a matching byte sequence may be user data and must not be rewritten.
  // Numeric mode needs no search, as the modem's line already has that form.
  if (channel.channel_stat.load() == ATIEXT_CHANNEL_CMD_STATE && mode != ATIEXT_CMEE_NUMERIC) {
    const int32_t cme_at = atiext_find_text(text, length, kCmePrefix);
    if (cme_at >= 0) {
      if (mode == ATIEXT_CMEE_PLAIN) {
        // The plain form is made in the same buffer, so only length changes and text is still
        // delivered below.
        length = atiext_cme_error_to_plain(text, length);
      } else if (mode == ATIEXT_CMEE_TEXT &&
                 translate_cme_text(channel_id, text, length, static_cast<uint32_t>(cme_at))) {
        // A true result means text has been freed, so falling through to the delivery would use it
        // again.
        return;
      }
    }
  }
  // The flag is passed as 0 because handle_ready writes text only for a zero flag.
  deliver_ready(channel_id, text, length, 0);
}

// Applies a line-state flag in two parts: first the channel state, which decides how later text is
// formatted, then the control signals of a multiplexed link. Flags 4 and 5 have no channel state
// and act on a multiplexed COM only.
void acm_modem_flag_handle(uint32_t channel_id, uint8_t flag) {
  if (!channel_id_valid(channel_id)) return;
  atiext_channel_t& channel = channel_of(channel_id);
  const uint8_t owner = channel.owner.load();
  if (owner >= ACM_COM_MAX) {
    TAVD_LOG("[ATIEXT][FLOW]: acm_modem_flag_handle com_index(%d) error!\n", owner);
    return;
  }
  // -1 marks a flag without a channel state; the stored state is then left alone.
  int32_t state = -1;
  switch (flag) {
    case 1:
    case 0x66:
      state = ATIEXT_CHANNEL_CMD_STATE;
      break;
    case 2:
      state = ATIEXT_CHANNEL_DATA_SUSPEND;
      break;
    case 3:
    case 0x65:
      state = ATIEXT_CHANNEL_DATA_STATE;
      break;
    default:
      break;
  }
  acm_com_info_t& com = acm_com_info_st[owner];
  const bool mux = com.mux_flag.load() != 0;
  if (state >= 0) {
    atiext_set_channel_stat(static_cast<uint8_t>(channel_id), static_cast<uint8_t>(state));
    if (mux) {
      TAVD_LOG("[ATIEXT][GVAL]: g_atiext_channel[%d].channel_stat =%d\n",
               static_cast<int>(channel_id), state);
    } else {
      TAVD_LOG("[ATIEXT][GVAL]: HLS flag handle.g_atiext_channel[%d].channel_stat =%d\n",
               static_cast<int>(channel_id), state);
    }
  }
  // A plain COM has no sub-channel signals, so the channel state is all that changes for it.
  if (!mux) return;
  struct control {
    uint8_t id;
    uint8_t value;
  };
  // Room for the longest sequence, which is the two steps of flag 0x65. A longer one needs a
  // larger array, since the index isn't checked.
  control steps[2];
  int n = 0;
  switch (flag) {
    case 1: steps[n++] = {1, 0xFB}; break;
    case 2: steps[n++] = {1, 0xF7}; break;
    case 3: steps[n++] = {1, 0x08}; break;
    case 4: steps[n++] = {1, 0x80}; break;
    case 5: steps[n++] = {1, 0x7F}; break;
    case 0x65:
      // The steps are sent in the order they are listed, so for 0x65 id 0 goes out before id 1.
      steps[n++] = {0, 0x00};
      steps[n++] = {1, 0x04};
      break;
    case 0x66: steps[n++] = {0, 0x01}; break;
    default: break;
  }
  // Covers unknown flags before the link number is looked at, so they don't produce a misleading
  // link error in the log.
  if (n == 0) return;
  const uint8_t link = com.mux_link_num.load();
  if (link != 1 && link != 2) {
    TAVD_LOG("[ATIEXT][FLOW]: Link control unsuccessfully!--not support so many coms\n");
    return;
  }
  for (int i = 0; i < n; ++i) {
    dt_amux_link_control(link, channel.link_id.load(), steps[i].id, steps[i].value);
  }
}

// Writes text, starting at offset, to the COM that owns the channel, and leaves text with the
// caller. On a multiplexed COM it honours the link-up word. length counts the bytes after offset,
// not those of the whole buffer.
int32_t acm_write_channel_response(uint32_t channel_id, const uint8_t* text, uint32_t offset,
                                   uint32_t length) {
  if (!channel_id_valid(channel_id) || text == nullptr) {
    TAVD_LOG("[ATIEXT][FLOW]: Write data to com failure!-parameter is not vaild!\n");
    return -1;
  }
  const uint8_t owner = channel_of(channel_id).owner.load();
  if (owner >= ACM_COM_MAX) {
    TAVD_LOG("[ATIEXT][FLOW]: Write data to com failure!-parameter is not vaild!\n");
    return -1;
  }
  const uint8_t* data = text + offset;
  bool mux = false;
  if (needs_formatting(channel_id)) {
    uint32_t n = 0;
    uint8_t* copy = formatted_copy(data, length, &n);
    if (copy == nullptr) return -1;
    TAVD_LOG("[ATIEXT][LVAL]: AT command response of channel %d is %s\n",
             static_cast<int>(channel_id),
             atiext_log_text(reinterpret_cast<const char*>(copy), n).c_str());
    int32_t result = 0;
    // Formatting can leave nothing to send; that counts as success without touching the COM.
    if (n > 0) result = write_to_com(channel_id, owner, copy, n, true, &mux);
    free(copy);
    if (result == 1) result = 0;  // sub-channel not reachable: skipped
    TAVD_LOG("[ATIEXT][FLOW]: Write command response of channel %d to com result is %d\n",
             static_cast<int>(channel_id), result);
    return result;
  }
  const int32_t result = write_to_com(channel_id, owner, data, length, true, &mux);
  if (result == 0) return 0;
  TAVD_LOG(mux ? "[ATIEXT][FLOW]: Write data to amux com failure!\n"
               : "[ATIEXT][FLOW]: Write data to com failure!\n");
  return -1;
}

// Follows the same path as acm_write_channel_response, but passes false for respect_link_up, so a
// multiplexed write is tried whatever the link-up word says. text stays with the caller.
int32_t dt_amux_write_data(uint32_t channel_id, const uint8_t* text, uint32_t length) {
  if (channel_id == 0 || channel_id > ATIEXT_CHANNEL_MAX) {
    TAVD_LOG("[ATIEXT][FLOW]: input parameter is invaild!\n");
    TAVD_LOG("[ATIEXT][FLOW]: External link write data error!--not find register link channel \n");
    return -1;
  }
  if (text == nullptr) return -1;
  const uint8_t owner = channel_of(channel_id).owner.load();
  if (owner >= ACM_COM_MAX) {
    TAVD_LOG("[ATIEXT][FLOW]: dt_amux_write_data com_index(%d) error!\n", owner);
    return -1;
  }
  bool mux = false;
  if (needs_formatting(channel_id)) {
    uint32_t n = 0;
    uint8_t* copy = formatted_copy(text, length, &n);
    if (copy == nullptr) return -1;
    int32_t result = 0;
    if (n > 0) result = write_to_com(channel_id, owner, copy, n, false, &mux);
    free(copy);
    if (result < 0) {
      TAVD_LOG("[ATIEXT][FLOW]: Write command response to register link amux com failure \n");
      return -1;
    }
    return 0;
  }
  if (write_to_com(channel_id, owner, text, length, false, &mux) < 0) {
    TAVD_LOG(mux ? "[ATIEXT][FLOW]: Write data to register link amux com failure \n"
                 : "[ATIEXT][FLOW]: Write command response to com failure \n");
    return -1;
  }
  return 0;
}

// Body of the flush thread, one for each open COM. It sleeps on the COM's semaphore and on each
// wake-up handles a lost link, a close request or the queued responses, in that order. Handling
// all three on this one thread keeps the release of channels from running in the middle of a
// drain.
void acm_com_flush_thread(void* com_record) {
  tp_os_thread_signal_register();
  const uint8_t index = acm_get_com_index_by_record(com_record);
  if (index == ACM_COM_INDEX_NONE) return;
  acm_com_info_t& com = acm_com_info_st[index];
  // Nothing is flushed until the receive thread's id has been stored. The stop request is polled
  // here because the semaphore isn't in use yet.
  while (com.recv_thread_id.load() == -1) {
    if (tp_os_thread_stop_requested()) return;
    tp_os_thread_sleep(kPollMs);
  }
  for (;;) {
    // The handle is read again on each pass, so a negative value stored meanwhile ends the thread,
    // as does a failed wait.
    const int32_t sema = com.flush_sema.load();
    if (sema < 0 || tp_os_sema_get(sema, TP_OS_WAIT_FOREVER) != 0) return;
    // Must come before the drain, so that responses meant for the departed client go with the
    // release of its channels.
    if (com.com_status.load() == ATIEXT_COM_LINK_LOST) {
      handle_link_lost(index);
      continue;
    }
    // The closing flag ends the thread for a plain COM; a multiplexed COM goes on to the drain.
    if (com.mux_flag.load() == 0 && com.closing_flag.load() != 0) {
      TAVD_LOG("[ATIEXT][FLOW]: COM is going to close\n");
      return;
    }
    // One wake-up empties all queues of the COM, so a later wake-up may find nothing and simply
    // waits again.
    drain_com(index);
  }
}
