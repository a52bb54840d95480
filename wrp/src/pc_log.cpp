// PC log channel control: the caret AT commands that switch the modem's log channels for a
// PC tool, channel open and close through the event-log engine (after kt-elog has handed the
// channels over), the PC's uplink data and the downlink path back to the PC.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "tavd/notify.h"
#include "wrp/wrp.h"

// Carries data both ways between a PC tool and the event-log engine and answers the commands that
// open and close its channels. pc_log_handle and pc_log_handle_for_socket take the PC's input: a
// log command goes through treat_log_at to a handler that calls g_wrp_channel_ops, while data
// without a leading AT goes to elog_treat_up_data for the uplink ring. Downlink blocks return
// through pc_log_transfer_down_data, which pc_log_init registers, to g_wrp_pc_writer. g_open_index
// and g_open_flag track the open channel, and g_wrp_cmd holds the values that the read forms
// report.
int32_t (*g_wrp_pc_writer)(const uint8_t*, uint32_t) = nullptr;
// The command handlers and the socket path reach open and close through this table, so replacing
// an entry changes both. An open must return 0 on success.
wrp_channel_ops_st g_wrp_channel_ops = {wrp_open_pc_log, wrp_close_pc_log};
wrp_cmd_state_st g_wrp_cmd;

namespace {

const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";
const char kElogSocket[] = "/tmp/UNIX.elog.domain";

// -1 means that no channel is open. elog_treat_up_data refuses that index, so uplink data is not
// taken until an open has succeeded.
int32_t g_open_index = -1;
uint32_t g_open_flag = 0;


// Logs the failure line for a block without data; true then.
bool missing_data(const uint8_t* data, uint32_t len) {
  if (data && len > 0) return false;
  ELOG_FAIL_LINE(WRP_ERR_PARAM);
  log_debug_msg("%d, %d", data == nullptr, static_cast<int>(len));
  return true;
}

int32_t write_text(const char* s) {
  int32_t r = wrp_write_to_pc(reinterpret_cast<const uint8_t*>(s), static_cast<uint32_t>(strlen(s)));
  if (r != 0) {
    // errno is copied first, because the calls that follow may change it.
    int err = errno;
    log_debug_msg("write failure error:%d-%s", err, strerror(err));
  }
  return r;
}

// Form of a command after its name, and the parameters of the set form.
enum class Form { Read, Test, Set };

// params is empty for Read and Test. For Set it has at least one entry, which is an empty string
// when nothing follows the name.
struct Command {
  Form form;
  std::vector<std::string> params;  // set form: comma-separated fields, line end removed
};

// Finds `name` in text (case-sensitive) and reads the form behind it. -> false when absent.
bool parse_command(const std::string& text, const char* name, Command* out) {
  // The name may stand anywhere in the text, and just the rest of its own line is read.
  size_t at = text.find(name);
  if (at == std::string::npos) return false;
  std::string rest = text.substr(at + strlen(name));
  size_t eol = rest.find_first_of("\r\n");
  if (eol != std::string::npos) rest.resize(eol);
  out->params.clear();
  if (!rest.empty() && rest[0] == '?') {
    out->form = Form::Read;
    log_debug_msg("read at.");
    return true;
  }
  // Has to come before the set form, which would otherwise read "=?" as a parameter "?".
  if (rest.compare(0, 2, "=?") == 0) {
    out->form = Form::Test;
    log_debug_msg("test at.");
    return true;
  }
  out->form = Form::Set;
  if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
  log_debug_msg("set at. para:%s.", rest.c_str());
  size_t start = 0;
  // For "1,0" the first pass stores "1" and moves start to 2; the second finds no comma, stores
  // "0" and moves start to 4, past the size of 3. The <= keeps an empty last field, so "1," gives
  // "1" and "".
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    if (comma == std::string::npos) comma = rest.size();
    out->params.push_back(rest.substr(start, comma - start));
    start = comma + 1;
  }
  return true;
}

// Parameter i as a decimal number; false when it is missing or holds no digits.
bool param(const Command& c, size_t i, int32_t* v) {
  // On false *v is left untouched. A field of blanks counts as missing, just like an empty one.
  if (i >= c.params.size()) return false;
  const char* s = c.params[i].c_str();
  while (*s == ' ') ++s;
  if (!*s) return false;
  *v = static_cast<int32_t>(strtol(s, nullptr, 10));
  return true;
}

// The length bounds the copy, so the data needs no terminating zero.
std::string as_text(const uint8_t* data, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

int32_t not_supported(const std::string& text) {
  log_debug_msg("wrp do not support the at:%s. ", text.c_str());
  return WRP_ERR_FAIL;
}

// Brings its own OK, as treat_log_at adds a result line for the set form only. A failed write is
// logged in write_text and the result is still 0.
int32_t reply_read(const char* text) {
  std::string s = std::string(text) + kOk;
  write_text(s.c_str());
  return 0;
}

// Handlers: -104 when the command is absent, -101 for missing data or a missing first
// parameter, -100 for an unsupported set or a failed open. *form tells the caller which form
// was answered.
int32_t treat_hls_log_at(const uint8_t* data, uint32_t len, Form* form) {
  if (missing_data(data, len)) return WRP_ERR_PARAM;
  std::string text = as_text(data, len);
  log_debug_msg("treat_hls_log_at. at:%s.", text.c_str());
  Command c;
  if (!parse_command(text, "AT^DDSET", &c)) return WRP_ERR_NOT_TAKEN;
  *form = c.form;
  char buf[64];
  if (c.form == Form::Read) {
    snprintf(buf, sizeof(buf), "^DDSET:%d,%d", wrp_load(&g_wrp_cmd.hls_state), wrp_load(&g_wrp_cmd.hls_tsap));
    return reply_read(buf);
  }
  if (c.form == Form::Test) return reply_read("^DDSET: (0,1),(0)");
  int32_t state = 0, tsap = 0;
  if (!param(c, 0, &state)) {
    log_debug_msg("state is null!!!");
    return WRP_ERR_PARAM;
  }
  // Here the second parameter is required: "AT^DDSET=1" is a parameter error, whereas the other
  // two handlers take a missing later parameter as 0.
  if (!param(c, 1, &tsap)) {
    log_debug_msg("tsap is null!!!");
    return WRP_ERR_PARAM;
  }
  log_debug_msg("state:%d ; tsap:%d.", state, tsap);
  if (state == 1 && tsap == 0) {
    if (g_wrp_channel_ops.open(ELOG_HLS) != 0) return WRP_ERR_FAIL;
    // Stored after the open, because wrp_open_pc_log closes a channel that is already open and
    // that clears these fields.
    wrp_store(&g_wrp_cmd.hls_state, 1);
    wrp_store(&g_wrp_cmd.hls_tsap, 0);
    return 0;
  }
  if (state == 0 && tsap == 0) {
    // The stored state goes to 0 whatever the close returns; r still decides between OK and ERROR.
    int32_t r = g_wrp_channel_ops.close(ELOG_HLS);
    wrp_store(&g_wrp_cmd.hls_state, 0);
    wrp_store(&g_wrp_cmd.hls_tsap, 0);
    return r;
  }
  return not_supported(text);
}

int32_t treat_phy_log_at(const uint8_t* data, uint32_t len, Form* form) {
  if (missing_data(data, len)) return WRP_ERR_PARAM;
  std::string text = as_text(data, len);
  log_debug_msg("treat_phy_log_at. at:%s.", text.c_str());
  Command c;
  if (!parse_command(text, "AT^DDTS", &c)) return WRP_ERR_NOT_TAKEN;
  *form = c.form;
  char buf[64];
  if (c.form == Form::Read) {
    snprintf(buf, sizeof(buf), "^DDTS:%d,%d,%d", wrp_load(&g_wrp_cmd.phy_data_type),
             wrp_load(&g_wrp_cmd.phy_direction), wrp_load(&g_wrp_cmd.phy_switch));
    return reply_read(buf);
  }
  if (c.form == Form::Test) return reply_read("^DDTS: (1,3),(0,1),(0,1)");
  int32_t type = 0, dir = 0, sw = 0;
  if (!param(c, 0, &type)) {
    log_debug_msg("data_type is null!!!");
    return WRP_ERR_PARAM;
  }
  if (!param(c, 1, &dir)) {
    log_debug_msg("direction is null!!!");
    dir = 0;
  }
  if (!param(c, 2, &sw)) {
    log_debug_msg("switch is null!!!");
    sw = 0;
  }
  log_debug_msg("data_type:%d ; direction:%d; switch:%d.", type, dir, sw);
  int32_t index;
  // The data type alone picks the channel. The direction is not used for this, just stored and
  // reported back by the read form.
  if (type == 1) index = ELOG_PHY0;
  else if (type == 3) index = ELOG_PHY1;
  else return not_supported(text);
  // The switch runs opposite to the state of AT^DDSET: 0 opens and 1 closes, and a missing switch
  // counts as 0. "AT^DDTS=1,1,0" opens ELOG_PHY0, and a read then answers ^DDTS:1,1,0.
  if (sw == 0) {
    if (g_wrp_channel_ops.open(index) != 0) return WRP_ERR_FAIL;
    wrp_store(&g_wrp_cmd.phy_data_type, type);
    wrp_store(&g_wrp_cmd.phy_direction, dir);
    wrp_store(&g_wrp_cmd.phy_switch, 0);
    return 0;
  }
  if (sw == 1) {
    int32_t r = g_wrp_channel_ops.close(index);
    // wrp_close_pc_log zeroes these three fields, so the values of the command are written after
    // it to be seen by the read form.
    wrp_store(&g_wrp_cmd.phy_data_type, type);
    wrp_store(&g_wrp_cmd.phy_direction, dir);
    wrp_store(&g_wrp_cmd.phy_switch, 1);
    return r;
  }
  return not_supported(text);
}

int32_t treat_pf_log_at(const uint8_t* data, uint32_t len, Form* form) {
  if (missing_data(data, len)) return WRP_ERR_PARAM;
  std::string text = as_text(data, len);
  log_debug_msg("treat_pf_log_at. at:%s.", text.c_str());
  Command c;
  if (!parse_command(text, "AT^DTRACE", &c)) return WRP_ERR_NOT_TAKEN;
  *form = c.form;
  char buf[64];
  if (c.form == Form::Read) {
    snprintf(buf, sizeof(buf), "^DTRACE:%d,%d", wrp_load(&g_wrp_cmd.pf_mode), wrp_load(&g_wrp_cmd.pf_location));
    return reply_read(buf);
  }
  if (c.form == Form::Test) return reply_read("^DTRACE: (0,1),(0)");
  int32_t mode = 0, loc = 0;
  if (!param(c, 0, &mode)) {
    log_debug_msg("mode is null!!!");
    return WRP_ERR_PARAM;
  }
  // A missing location counts as 0, so "AT^DTRACE=1" opens the channel just like "AT^DTRACE=1,0".
  if (!param(c, 1, &loc)) {
    log_debug_msg("data_location is null!!!");
    loc = 0;
  }
  log_debug_msg("mode:%d ; data_location:%d.", mode, loc);
  if (mode == 1 && loc == 0) {
    if (g_wrp_channel_ops.open(ELOG_PF) != 0) return WRP_ERR_FAIL;
    wrp_store(&g_wrp_cmd.pf_mode, 1);
    wrp_store(&g_wrp_cmd.pf_location, 0);
    return 0;
  }
  if (mode == 0 && loc == 0) {
    int32_t r = g_wrp_channel_ops.close(ELOG_PF);
    wrp_store(&g_wrp_cmd.pf_mode, 0);
    wrp_store(&g_wrp_cmd.pf_location, 0);
    return r;
  }
  return not_supported(text);
}

bool begins_with_at(const uint8_t* data, uint32_t len) {
  return len >= 2 && (data[0] == 'A' || data[0] == 'a') && (data[1] == 'T' || data[1] == 't');
}

bool contains_nocase(const uint8_t* data, uint32_t len, const char* word) {
  size_t wl = strlen(word);
  // Adding wl to i, instead of subtracting it from len, means that data shorter than the word
  // gives no pass and no wrap-around. It also keeps each compare inside the data.
  for (size_t i = 0; i + wl <= len; ++i) {
    if (strncasecmp(reinterpret_cast<const char*>(data) + i, word, wl) == 0) return true;
  }
  return false;
}

void wait_for_elog_to_go() {
  // isProgramRunning gives 0 while the program runs; a nonzero result means there is nothing to
  // wait for.
  if (isProgramRunning("kt-elog") != 0) {
    log_debug_msg("kt-elog is not run.");
    return;
  }
  log_debug_msg("kt-elog is running.");
  // The notice of type 1 asks for the handover. When it cannot be sent, the request goes over the
  // local socket instead, with 200 ms to take effect.
  if (send_process_notify(1) != 0) {
    pc_log_start();
    elog_sleep_ms(200);
  }
  // Six checks 200 ms apart leave kt-elog about 1.2 s to end by itself. After that it gets
  // SIGKILL, which a process cannot catch or ignore.
  for (int i = 0; i < 6; ++i) {
    if (isProgramRunning("kt-elog") != 0) return;
    elog_sleep_ms(200);
    log_debug_msg("kt-elog is still running, try_count:%d.", i);
  }
  send_signal_by_name("kt-elog", SIGKILL);
}

}  // namespace

int32_t wrp_write_to_pc(const uint8_t* data, uint32_t len) {
  // Loaded once into a local, so the pointer that is tested is also the one that is called, even
  // if it is changed meanwhile.
  int32_t (*w)(const uint8_t*, uint32_t) = wrp_load(&g_wrp_pc_writer);
  return w ? w(data, len) : -1;
}

int32_t wrp_open_index(void) { return wrp_load(&g_open_index); }

void pc_log_init(void) {
  elog_reg_downlink_handle_func(pc_log_transfer_down_data);
  elog_pc_log_list_reset();
  memset(&g_wrp_cmd, 0, sizeof(g_wrp_cmd));
  // -1 and not 0, since 0 is a valid channel index.
  wrp_store(&g_open_index, -1);
  wrp_store(&g_open_flag, 0u);
}

// index is ignored, so blocks of every channel go to the same writer. A failed write is not passed
// back: the result is 0 for any block with data.
int32_t pc_log_transfer_down_data(const uint8_t* data, uint32_t len, uint32_t index) {
  if (!data || len == 0) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d, %d", data == nullptr, static_cast<int>(len));
    return -1;
  }
  (void)index;
  wrp_write_to_pc(data, len);
  return 0;
}

int32_t treat_log_at(int32_t kind, const uint8_t* data, uint32_t len) {
  // Set is the preset for a handler that returns before it has parsed a form, so a call without
  // data is still answered with ERROR.
  Form form = Form::Set;
  int32_t r;
  switch (kind) {
    // The kind picks the handler, not the channel: the PF handler works on ELOG_PF for both kinds,
    // and the PHY handler chooses by data type.
    case ELOG_PF:
    case ELOG_PFM:
      r = treat_pf_log_at(data, len, &form);
      break;
    case ELOG_HLS:
      r = treat_hls_log_at(data, len, &form);
      break;
    case ELOG_PHY0:
    case ELOG_PHY1:
      r = treat_phy_log_at(data, len, &form);
      break;
    default:
      ELOG_FAIL_LINE(WRP_ERR_PARAM);
      log_debug_msg("%d", kind);
      return WRP_ERR_PARAM;
  }
  // No reply is written in this case; the caller decides what happens to the data. Handlers match
  // the command name with case, log_command_kind without, so "at^ddset" ends here.
  if (r == WRP_ERR_NOT_TAKEN) return r;
  if (form == Form::Set) write_text(r == 0 ? kOk : kError);
  return r;
}

namespace {

// The log command in data, by case-insensitive search: its channel kind, or -1.
int32_t log_command_kind(const uint8_t* data, uint32_t len) {
  if (contains_nocase(data, len, "AT^DDSET")) return ELOG_HLS;
  // ELOG_PHY0 stands for both PHY channels at this point, as treat_phy_log_at picks the real one
  // from the parameters.
  if (contains_nocase(data, len, "AT^DDTS")) return ELOG_PHY0;
  if (contains_nocase(data, len, "AT^DTRACE")) return ELOG_PF;
  return -1;
}

}  // namespace

int32_t pc_log_handle(const uint8_t* data, uint32_t len) {
  if (!data || len == 0) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d, %d", data == nullptr, static_cast<int>(len));
    return 0;
  }
  // Input without a leading AT is payload for the open channel. With none open the index is -1 and
  // the result is WRP_ERR_NOT_TAKEN.
  if (!begins_with_at(data, len)) return elog_treat_up_data(wrp_open_index(), data, len);
  int32_t kind = log_command_kind(data, len);
  if (kind < 0) {
    log_debug_msg("do not treat  \"%s\"..", as_text(data, len).c_str());
    return WRP_ERR_NOT_TAKEN;
  }
  return treat_log_at(kind, data, len);
}

// Gives 0 once the input has been answered as a command, even a failed one, because the reply has
// already been written to the PC. Input that was not taken as a command goes up as data, and
// channel index is opened for it when needed.
int32_t pc_log_handle_for_socket(const uint8_t* data, uint32_t len, uint32_t index,
                                 const char* dev_name, uint32_t name_len) {
  if (missing_data(data, len)) return WRP_ERR_PARAM;
  if (index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d", static_cast<int>(index));
    return WRP_ERR_PARAM;
  }
  log_debug_msg("%s()", "pc_log_handle_at");
  bool named = dev_name && dev_name[0] && name_len > 0;
  int32_t r = WRP_ERR_NOT_TAKEN;
  if (begins_with_at(data, len)) {
    int32_t kind = log_command_kind(data, len);
    if (kind >= 0) {
      r = treat_log_at(kind, data, len);
    } else {
      // A bare AT is "AT\r" with 3 bytes or "AT\r\n" with 4 and gets OK; other AT text that holds
      // no log command gets ERROR.
      bool bare = (len == 3 && data[2] == '\r') || (len == 4 && data[2] == '\r' && data[3] == '\n');
      write_text(bare ? kOk : kError);
      r = bare ? 0 : WRP_ERR_FAIL;
    }
    if (r != WRP_ERR_NOT_TAKEN) {
      if (r != 0) return 0;
      // 0 means that the channel is transferring. The name is set only if the command left channel
      // index open, and len > 4 keeps a bare AT from setting it.
      if (is_pc_log_transfering(static_cast<int32_t>(index)) == 0 && named && len > 4) {
        pc_log_reset_dev_name(dev_name, name_len, index);
      }
      return 0;
    }
  }
  if (is_pc_log_transfering(static_cast<int32_t>(index)) != 0) {
    if (g_wrp_channel_ops.open(static_cast<int32_t>(index)) != 0) {
      log_debug_msg("wrp_open_pc_log return error. index:%d.", static_cast<int>(index));
    } else if (named) {
      pc_log_reset_dev_name(dev_name, name_len, index);
      elog_sleep_ms(200);
    }
  }
  // Uses the tracked index, not the parameter. After a failed wrp_open_pc_log that is -1, so the
  // data is reported as not taken.
  return elog_treat_up_data(wrp_open_index(), data, len);
}

int32_t wrp_open_pc_log(int32_t index) {
  log_debug_msg("%s()", "wrp_open_pc_log");
  if (index < 0 || index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d", index);
    return WRP_ERR_PARAM;
  }
  // Opening the channel that is already open restarts it, with a pause of 10 ms between close and
  // open.
  if (wrp_load(&g_open_index) == index && wrp_load(&g_open_flag)) {
    wrp_close_pc_log(index);
    elog_sleep_ms(10);
  }
  // Can hold the caller for more than a second while kt-elog is still running.
  wait_for_elog_to_go();
  // The names are kept between reads: a key missing from the file keeps its earlier value.
  static elog_dev_info_st names{};
  // When the configuration cannot be read, the engine keeps the device names it has.
  if (wrp_read_pc_log_cfg(g_wrp_pc_log_cfg_path, &names) == 0) elog_dev_info_reset(&names);
  int32_t r = open_elog(static_cast<uint32_t>(index));
  if (r != 0) {
    log_debug_msg("open_elog failure. i:%d\n", index);
    // The close also resets the index and the flag, so a failed open leaves no channel tracked as
    // open.
    wrp_close_pc_log(index);
    log_debug_msg("wrp_open_pc_log failure\n");
    return r;
  }
  // Both are set only after open_elog has succeeded, so uplink data is not directed to a channel
  // that is still being opened.
  wrp_store(&g_open_flag, 1u);
  wrp_store(&g_open_index, index);
  log_debug_msg("wrp_open_pc_log success. \n");
  return 0;
}

int32_t wrp_close_pc_log(int32_t index) {
  log_debug_msg("wrp_close_pc_log. index:%d.", index);
  if (index < 0 || index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d", index);
    return WRP_ERR_PARAM;
  }
  close_elog(static_cast<uint32_t>(index));
  wrp_store(&g_open_index, -1);
  wrp_store(&g_open_flag, 0u);
  switch (index) {
    case ELOG_HLS:
      wrp_store(&g_wrp_cmd.hls_state, 0);
      wrp_store(&g_wrp_cmd.hls_tsap, 0);
      break;
    case ELOG_PF:
    case ELOG_PFM:
      wrp_store(&g_wrp_cmd.pf_mode, 0);
      wrp_store(&g_wrp_cmd.pf_location, 0);
      break;
    // The PHY channels share one set of fields, so closing either clears what the read form of
    // AT^DDTS reports.
    default:
      wrp_store(&g_wrp_cmd.phy_data_type, 0);
      wrp_store(&g_wrp_cmd.phy_direction, 0);
      wrp_store(&g_wrp_cmd.phy_switch, 0);
      break;
  }
  return 0;
}

void wrp_close_all_pc_log(void) {
  for (int32_t i = 0; i < ELOG_CHANNELS; ++i) wrp_close_pc_log(i);
}

// 0 means yes. Both WRP_ERR_NOT_TAKEN and WRP_ERR_PARAM mean no, so callers compare with 0 and do
// not treat the result as a boolean.
int32_t is_pc_log_transfering(int32_t index) {
  log_debug_msg("%s()", "is_pc_log_transfering");
  if (index < 0 || index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(WRP_ERR_PARAM);
    log_debug_msg("%d", index);
    return WRP_ERR_PARAM;
  }
  if (wrp_load(&g_open_index) != index || !wrp_load(&g_open_flag)) return WRP_ERR_NOT_TAKEN;
  // The engine can have closed the channel on its own. The tracked state is brought in line here,
  // so this query can change the state and clear the command values.
  if (is_elog_closed(static_cast<uint32_t>(index))) {
    wrp_close_pc_log(index);
    return WRP_ERR_NOT_TAKEN;
  }
  return 0;
}

int32_t pc_log_reset_dev_name(const char* name, uint32_t len, uint32_t index) {
  if (index >= ELOG_CHANNELS || !name) {
    elog_engine_log("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", __FILE__, __LINE__,
                    "pc_log_reset_dev_name", WRP_ERR_PARAM, errno);
    return WRP_ERR_PARAM;
  }
  elog_dev_info_st names{};
  // Takes at most 99 bytes and stops at len or at a terminating zero, whichever comes first: a
  // name of 120 bytes is cut to 99.
  size_t n = strnlen(name, len < 99 ? len : 99);
  memcpy(names.trace, name, n);
  elog_dev_info_reset(&names);
  return 0;
}

int32_t elog_treat_up_data(int32_t index, const uint8_t* data, uint32_t len) {
  if (missing_data(data, len)) return WRP_ERR_PARAM;
  if (index < 0 || index >= ELOG_CHANNELS) {
    ELOG_FAIL_LINE(WRP_ERR_NOT_TAKEN);
    log_debug_msg("%d", index);
    return WRP_ERR_NOT_TAKEN;
  }
  pc_log_st* r = &listPcLog[index];
  if (wrp_load(&r->catch_log) == 0) return WRP_ERR_NOT_TAKEN;
  int32_t fd = wrp_load(&r->fd);
  // The block is dropped with result 0, so the caller does not see it as refused.
  if (fd <= 0) {
    log_debug_msg("pc_log_treat->fd(%d) is not valid. type_id:%d.", fd, index);
    return 0;
  }
  // Wait for room: the ring empty or more than one block free.
  for (;;) {
    // An empty ring is accepted whatever its free length, since waiting could not gain more room.
    if (isRingBufEmpty(&r->up_ring) || getRingBufFreeLen(&r->up_ring) > static_cast<int32_t>(ELOG_BLOCK)) break;
    // Tested on each pass, so that ending the capture also ends the wait, which has no time limit
    // of its own. The waiting block is dropped.
    if (wrp_load(&r->catch_log) == 0) return 0;
    if (isRingBufFull(&r->up_ring)) log_debug_msg("buff FULL ");
    else log_debug_msg("send_data_to_up_buf not enough nTmp:%d. index:%d.", getRingBufFreeLen(&r->up_ring), index);
    elog_sleep_ms(15);
  }
  // Counts the bytes offered, before queueing, so the total includes bytes that find no room.
  __atomic_add_fetch(&r->up_total, len, __ATOMIC_RELAXED);
  int32_t n = elog_queue_uplink(static_cast<uint32_t>(index), data, len);
  // A short count means that the tail was lost: 1000 bytes offered and 900 written lose 100. This
  // is logged, and nothing is sent again.
  if (n >= 0 && static_cast<uint32_t>(n) < len) {
    log_debug_msg("to up_buf_ring. loss data. write_len:%d, recv_len:%d. index:%d", n,
                  static_cast<int>(len), index);
  }
  return 0;
}

int32_t send_process_notify(int32_t type) {
  static const char* const kWords[] = {TAV_NOTIFY_EVENT_MODEM_DUMP, TAV_NOTIFY_EVENT_PLOG_START,
                                       TAV_NOTIFY_EVENT_TAVD_RESTART};
  // type indexes kWords, so the range check has to come before the lookup.
  if (type < 0 || type > 2) {
    log_debug_msg("invalid parameter. type:%d.", type);
    return -1;
  }
  // Port id 0: the kernel picks one, as the agent's own notice listener holds the process id's
  // port. The header still names the process id as the sender.
  tav_notify_send_status_st st{};
  int32_t r = tav_process_notify_send_event_from(kWords[type], 0, &st);
  const char* err = strerror(st.error);
  switch (st.failed_step) {
    case TAV_NOTIFY_STEP_SOCKET:
      log_debug_msg("send_process_notify call socket error: %d - %s", st.error, err);
      return -1;
    case TAV_NOTIFY_STEP_SETSOCKOPT:
      log_debug_msg("send_process_notify setsockopt for send socket error:%d-%s \n", st.error, err);
      return -1;
    case TAV_NOTIFY_STEP_BIND:
      log_debug_msg("send_process_notify call bind error: %d - %s", st.error, err);
      return -1;
    case TAV_NOTIFY_STEP_ALLOC:
      log_debug_msg("malloc error.");
      return -1;
    // Success and a failed send both arrive here; r tells them apart after the result has been
    // logged.
    default:
      break;
  }
  log_debug_msg("send msg %s%s%s . type:%d. return:%d.\n", TAV_NOTIFY_PREFIX, ":", kWords[type], type,
                st.send_result);
  if (r != 0) {
    log_debug_msg("call sendmsg error: %d - %s", st.error, err);
    return -1;
  }
  return 0;
}

int32_t pc_log_start(void) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int err = errno;
    log_debug_msg("client create socket failed! error: %d - %s", err, strerror(err));
    return 1;
  }
  // Owns the descriptor from here on, while s stays in use for the calls below.
  board::UniqueFd sock(s);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof(a.sun_path), "%s", kElogSocket);
  int32_t result = 1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    log_debug_msg("connect to server failed! error: %d - %s", err, strerror(err));
  } else if (write(s, "pc_log_start", 12) != 12) {
    int err = errno;
    log_debug_msg("send messge to server failed! error: %d - %s", err, strerror(err));
  } else {
    result = 0;
  }
  sock.reset();
  // The path is removed whether or not the request went through, so later connects to it fail
  // until a server binds it again.
  unlink(kElogSocket);
  return result;
}
