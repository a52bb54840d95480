// Command-id names, the two handler tables, the answer functions and the application reader.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "fxt/fxt_device.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "support/pub_util.h"

// Dispatches commands from two channels, the PC and an application on a pseudo-terminal, through
// one handler table per channel, indexed by command id. fxt_handle_register_all fills both tables.
// The application reader then reads a request from the pty, looks up its handler and passes it the
// request and response records held in g_fxt_ctx. Replies leave through fxt_handle_send_rsp, which
// picks the descriptor by channel and clears the response record after a complete write. Lookups
// take no lock, so the tables have to be filled before a reader thread starts.
handle_context_st g_fxt_ctx;

namespace {

// Pairs a command id with its log name. The id becomes an index into NameTable::names, so it must
// stay below 256.
struct CmdName {
  uint32_t id;
  const char* name;
};

// The list is sparse and may have gaps: 15, 16 and 44 have no entry and show as "(undefined)". A
// handler works without a name here; 228 and 230, for instance, are registered for the application
// channel and simply log as undefined.
const CmdName kCmdNames[] = {
    {0, "FXT_NONE_CMD"},
    {1, "FXT_READFLASH_CMD"},
    {2, "FXT_READFLASH_RSPCMD"},
    {3, "FXT_WRITEFLASH_CMD"},
    {4, "FXT_WRITEFLASH_RSPCMD"},
    {5, "FXT_WRITEIMEI_CMD"},
    {6, "FXT_WRITEIMEI_RSPCMD"},
    {7, "FXT_READIMEI_CMD"},
    {8, "FXT_READIMEI_RSPCMD"},
    {9, "FXT_READ_BATTERY_CMD"},
    {10, "FXT_READ_BATTERY_RSPCMD"},
    {11, "FXT_STARTTX_CMD"},
    {12, "FXT_STARTTX_RSPCMD"},
    {13, "FXT_STOPTX_CMD"},
    {14, "FXT_STOPTX_RSPCMD"},
    {17, "FXT_CHANGETXFREQ_CMD"},
    {18, "FXT_CHANGETXFREQ_RSPCMD"},
    {19, "FXT_STARTRX_CMD"},
    {20, "FXT_STARTRX_RSPCMD"},
    {21, "FXT_STOPRX_CMD"},
    {22, "FXT_STOPRX_RSPCMD"},
    {23, "FXT_RXDATA_CMD"},
    {24, "FXT_RXDATA_RSPCMD"},
    {25, "FXT_IQPOWER_CMD"},
    {26, "FXT_IQPOWER_RSPCMD"},
    {27, "FXT_CHANGERXFREQ_CMD"},
    {28, "FXT_CHANGERXFREQ_RSPCMD"},
    {29, "FXT_SHOWLCD_CMD"},
    {30, "FXT_SHOWLCD_RSPCMD"},
    {31, "FXT_AUDIOLOOP_CMD"},
    {32, "FXT_AUDIOLOOP_RSPCMD"},
    {33, "FXT_BELL_CMD"},
    {34, "FXT_BELL_RSPCMD"},
    {35, "FXT_VIBRATION_CMD"},
    {36, "FXT_VIBRATION_RSPCMD"},
    {37, "FXT_BACKLIGHT_CMD"},
    {38, "FXT_BACKLIGHT_RSPCMD"},
    {39, "FXT_CHANGEMODE_CMD"},
    {40, "FXT_CHANGEMODE_RSPCMD"},
    {41, "FXT_KEYBOARD_CMD"},
    {42, "FXT_KEYBOARD_RSPCMD"},
    {43, "FXT_KEYVALUE_CMD"},
    {45, "FXT_VERSION_CMD"},
    {46, "FXT_VERSION_RSPCMD"},
    {47, "FXT_READTABLE_MEMORY_CMD"},
    {48, "FXT_READTABLE_MEMORY_RSPCMD"},
    {49, "FXT_WRITETABLE_MEMORY_CMD"},
    {50, "FXT_WRITETABLE_MEMORY_RSPCMD"},
    {51, "FXT_READ_BATTERYADC_CMD"},
    {52, "FXT_READ_BATTERYADC_RSPCMD"},
    {53, "FXT_WRITE_BATTERYADC_CMD"},
    {54, "FXT_WRITE_BATTERYADC_RSPCMD"},
    {55, "FXT_TEMPERATURE_CMD"},
    {56, "FXT_TEMPERATURE_RSPCMD"},
    {57, "FXT_LCDLIGHT_CMD"},
    {58, "FXT_LCDLIGHT_RSPCMD"},
    {59, "FXT_READ_RFADC_CMD"},
    {60, "FXT_READ_RFADC_RSPCMD"},
    {61, "FXT_READTABLE_FLASH_CMD"},
    {62, "FXT_READTABLE_FLASH_RSPCMD"},
    {63, "FXT_WRITETABLE_FLASH_CMD"},
    {64, "FXT_WRITETABLE_FLASH_RSPCMD"},
    {65, "FXT_READ_OUTDATE_CMD"},
    {66, "FXT_READ_OUTDATE_RSPCMD"},
    {67, "FXT_WRITE_OUTDATE_CMD"},
    {68, "FXT_WRITE_OUTDATE_RSPCMD"},
    {69, "FXT_READ_FLUSHDATE_CMD"},
    {70, "FXT_READ_FLUSHDATE_RSPCMD"},
    {71, "FXT_EXIT_CMD"},
    {72, "FXT_EXIT_RSPCMD"},
    {73, "FXT_WRITE_CONTROL_CMD"},
    {74, "FXT_WRITE_CONTROL_RSPCMD"},
    {75, "FXT_READ_CONTROL_CMD"},
    {76, "FXT_READ_CONTROL_RSPCMD"},
    {77, "FXT_IQSERIAL_CMD"},
    {78, "FXT_IQSERIAL_RSPCMD"},
    {79, "FXT_IQCHECK_CMD"},
    {80, "FXT_IQCHECK_RSPCMD"},
    {81, "FXT_WRITE_GAININ_CMD"},
    {82, "FXT_WRITE_GAININ_RSPCMD"},
    {83, "FXT_READ_GAININ_CMD"},
    {84, "FXT_READ_GAININ_RSPCMD"},
    {85, "FXT_READ_BOARD_CMD"},
    {86, "FXT_READ_BOARD_RSPCMD"},
    {87, "FXT_WRITE_BOARD_CMD"},
    {88, "FXT_WRITE_BOARD_RSPCMD"},
    {89, "FXT_READ_TEST_RESULT_CMD"},
    {90, "FXT_READ_TEST_RESULT_RSPCMD"},
    {91, "FXT_WRITE_TEST_RESULT_CMD"},
    {92, "FXT_WRITE_TEST_RESULT_RSPCMD"},
    {93, "FXT_WRITE_VERSION_CMD"},
    {94, "FXT_WRITE_VERSION_RSPCMD"},
    {95, "FXT_WRITE_MIC_PREAMP_CMD"},
    {96, "FXT_WRITE_MIC_PREAMP_RSPCMD"},
    {97, "FXT_READ_MIC_PREAMP_CMD"},
    {98, "FXT_READ_MIC_PREAMP_RSPCMD"},
    {99, "FXT_USIMCHECK_CMD"},
    {100, "FXT_USIMCHECK_RSPCMD"},
    {101, "FXT_REFRESHTABLE_FLASH_CMD"},
    {102, "FXT_REFRESHTABLE_FLASH_RSPCMD"},
    {103, "FXT_GPIO_CMD"},
    {104, "FXT_GPIO_RSPCMD"},
    {105, "FXT_GSM_TRANSPARENT_CONTROL_CMD"},
    {106, "FXT_GSM_TRANSPARENT_CONTROL_RSPCMD"},
    {107, "FXT_GSM_READTABLE_FLASH_TO_MEMORY_CMD"},
    {108, "FXT_GSM_READTABLE_FLASH_TO_MEMORY_RSPCMD"},
    {109, "FXT_GSM_READTABLE_FLAG_FLASH_CMD"},
    {110, "FXT_GSM_READTABLE_FLAG_FLASH_RSPCMD"},
    {111, "FXT_GSM_REFRESHTABLE_MEMORY_TO_FLASH_CMD"},
    {112, "FXT_GSM_REFRESHTABLE_MEMORY_TO_FLASH_RSPCMD"},
    {113, "FXT_GSM_READTABLE_MEMORY_CMD"},
    {114, "FXT_GSM_READTABLE_MEMORY_RSPCMD"},
    {115, "FXT_GSM_WRITETABLE_MEMORY_CMD"},
    {116, "FXT_GSM_WRITETABLE_MEMORY_RSPCMD"},
    {117, "FXT_DIAL_CMD"},
    {118, "FXT_DIAL_RSPCMD"},
    {119, "FXT_HUNGUP_CMD"},
    {120, "FXT_HUNGUP_RSPCMD"},
    {121, "FXT_SWITCH_MODE_CMD"},
    {122, "FXT_SWITCH_MODE_RSPCMD"},
    {123, "FXT_WRITE_GAINOUT_CMD"},
    {124, "FXT_WRITE_GAINOUT_RSPCMD"},
    {125, "FXT_READ_GAINOUT_CMD"},
    {126, "FXT_READ_GAINOUT_RSPCMD"},
    {127, "FXT_WRITE_MIC_GAININ_CMD"},
    {128, "FXT_WRITE_MIC_GAININ_RSPCMD"},
    {129, "FXT_READ_MIC_GAININ_CMD"},
    {130, "FXT_READ_MIC_GAININ_RSPCMD"},
    {131, "FXT_SET_DEFAULT_ACCESS_TECH_CMD"},
    {132, "FXT_SET_DEFAULT_ACCESS_TECH_RSPCMD"},
    {133, "FXT_WRITECARD_CMD"},
    {134, "FXT_WRITECARD_RSPCMD"},
    {135, "FXT_READCARD_CMD"},
    {136, "FXT_READCARD_RSPCMD"},
    {137, "FXT_READCAPABILITY_CARD_CMD"},
    {138, "FXT_READCAPABILITY_CARD_RSPCMD"},
    {139, "FXT_CAMERA_PREVIEW_CMD"},
    {140, "FXT_CAMERA_PREVIEW_RSPCMD"},
    {141, "FXT_CAMERA_SNAPSHOT_CMD"},
    {142, "FXT_CAMERA_SNAPSHOT_RSPCMD"},
    {143, "FXT_CAMERA_SAVE_CMD"},
    {144, "FXT_CAMERA_SAVE_RSPCMD"},
    {145, "FXT_CAMERA_DEL_CMD"},
    {146, "FXT_CAMERA_DEL_RSPCMD"},
    {147, "FXT_SECOND_CAMERA_PREVIEW_CMD"},
    {148, "FXT_SECOND_CAMERA_PREVIEW_RSPCMD"},
    {149, "FXT_NVRESUME_CMD"},
    {150, "FXT_NVRESUME_RSPCMD"},
    {151, "FXT_DSP_TRANSPARENT_CONTROL_CMD"},
    {152, "FXT_DSP_TRANSPARENT_CONTROL_RSPCMD"},
    {153, "FXT_EDGE_READTABLE_FLASH_TO_MEMORY_CMD"},
    {154, "FXT_EDGE_READTABLE_FLASH_TO_MEMORY_RSPCMD"},
    {155, "FXT_EDGE_REFRESHTABLE_MEMORY_TO_FLASH_CMD"},
    {156, "FXT_EDGE_REFRESHTABLE_MEMORY_TO_FLASH_RSPCMD"},
    {170, "FXT_BLUETOOTH_CMD"},
    {171, "FXT_BLUETOOTH_RSPCMD"},
    {172, "FXT_BLUETOOTH_ADDRESS_CMD"},
    {173, "FXT_BLUETOOTH_ADDRESS_RSPCMD"},
    {174, "FXT_GPS_CONTROL_CMD"},
    {175, "FXT_GPS_CONTROL_RSPCMD"},
    {176, "FXT_GPS_TEST_CMD"},
    {177, "FXT_GPS_TEST_RSPCMD"},
    {178, "FXT_GPS_READ_RESULT_CMD"},
    {179, "FXT_GPS_READ_RESULT_RSPCMD"},
    {180, "FXT_CAMERA_CONTROL_CMD"},
    {181, "FXT_CAMERA_CONTROL_RSPCMD"},
    {185, "FXT_WIFI_TEST_CMD"},
    {186, "FXT_WIFI_TEST_RSPCMD"},
    {187, "FXT_WIFI_RTX_TEST_CMD"},
    {188, "FXT_WIFI_RTX_TEST_RSPCMD"},
    {193, "FXT_BOARD_PCBA_CTRL_CMD"},
    {194, "FXT_BOARD_PCBA_CTRL_RSPCMD"},
    {195, "FXT_NORMAL_TO_FXT_CMD"},
    {196, "FXT_NORMAL_TO_FXT_RSPCMD"},
    {197, "FXT_NORMAL_TO_FXT_SUPPORT_CMD"},
    {198, "FXT_NORMAL_TO_FXT_SUPPORT_RSPCMD"},
    {201, "CELL_SWITCH_MODE_CMD"},
    {202, "CELL_SWITCH_MODE_RSPCMD"},
    {204, "CELL_RECIEVE_RSPDATA"},
    {205, "CELL_READ_VERSION_CMD"},
    {206, "CELL_READ_VERSION_RSPCMD"},
    {207, "CELL_READ_IDEN_CMD"},
    {208, "CELL_READ_IDEN_RSPCMD"},
    {209, "CELL_SET_EXCEPTIONAL_RESET_CMD"},
    {210, "CELL_SET_EXCEPTIONAL_RESET_RSPCMD"},
    {211, "CELL_QUERY_EXCEPTIONAL_RESET_CMD"},
    {212, "CELL_QUERY_EXCEPTIONAL_RESET_RSPCMD"},
    {213, "CELL_CAMP_ON_CELL_CONTROL_CMD"},
    {214, "CELL_CAMP_ON_CELL_CONTROL_RSPCMD"},
    {219, "FXT_DFXT1_CMD"},
    {220, "FXT_DFXT1_RSPCMD"},
    {221, "FXT_DSP_TRANSPARENT_CONTROL_INDCMD"},
    {238, "FXT_READ_DEV_INFO_CMD"},
    {239, "FXT_READ_DEV_INFO_RSPCMD"},
    {240, "FXT_ENTER_IDLE_CMD"},
    {241, "FXT_ENTER_IDLE_RSPCMD"},
};

// Turns the sparse list into an array that is read directly by id. Each slot first gets the
// placeholder and the known names then overwrite it, so a gap never yields a null pointer for a
// %s. The constructor does not check ids: an entry of 256 or more in kCmdNames would write past
// the array.
struct NameTable {
  const char* names[256];
  NameTable() {
    for (auto& n : names) n = "(undefined)";
    for (const CmdName& c : kCmdNames) names[c.id] = c.name;
  }
};

// Ids of the application channel that the modem answers through AT^DTTEST.
const uint8_t kAppModemIds[] = {
    1,   3,   5,   7,   11,  13,  17,  19,  21,  23,  25,  27,  39,  41,  42,  43,
    47,  49,  51,  53,  59,  61,  63,  67,  69,  71,  73,  75,  77,  79,  81,  83,
    87,  93,  95,  97,  101, 103, 105, 107, 109, 111, 113, 115, 117, 119, 121, 123,
    125, 127, 129, 131, 133, 135, 149, 151, 153, 155, 201, 204, 205, 207, 209, 211,
    213, 219, 221};

// One row of a registration table. The id is eight bits wide because command ids travel as a
// single byte, as fxt_msg_get_id shows in the application dispatcher.
struct Registration {
  uint8_t id;
  fxt_handle_func handler;
};

// Application handlers: the device tests, the modem requests and the maker's module. Id 219
// replaces the modem request registered before it.
const Registration kAppHandlers[] = {
    {9, fxt_device_battery_voltage},
    {29, fxt_device_lcd_color},
    {31, fxt_device_audio_loop},
    {33, fxt_device_audio},
    {35, fxt_device_vibrator},
    {37, fxt_device_button_backlight},
    {45, handle_fxt_req_version},
    {55, fxt_modem_handle_temperature},
    {57, fxt_device_lcd_brightness},
    {137, fxt_device_tf_card},
    {139, fxt_device_camera},
    {147, fxt_device_camera},
    {170, fxt_device_bt},
    {172, fxt_device_bt_address},
    {174, fxt_gps_control},
    {176, fxt_gps_test},
    {178, fxt_gps_read_result},
    {180, fxt_device_camera_control},
    {185, fxt_device_wifi_address},
    {187, fxt_device_wifi_rtx_test},
    {219, fxt_handle_dfxt1_cmd},
    {228, fxt_item_read_test_result},
    {230, fxt_item_write_test_result},
    {65, fxt_modem_handle_read_outdate},
    {85, fxt_modem_handle_read_board},
    {89, fxt_modem_read_test_result},
    {91, fxt_modem_write_test_result},
    {99, fxt_dtoc_checkSIM},
    {195, fxt_handle_normal_to_fxt},
    {197, fxt_query_fxt_support},
    {232, fxt_at_to_modem},
    {234, fxt_read_serial_number},
    {238, fxt_read_dev_info},
    {240, fxt_enter_idle},
};

// The PC channel's own handlers; every other PC id passes on to the modem.
const Registration kPcHandlers[] = {
    {45, handle_fxt_pc_req_version},
    {91, fxt_modem_write_pc_test_result},
    {103, handle_fxt_device_gpio_test},
    {170, fxt_device_bt},
    {172, fxt_device_bt_address},
    {174, fxt_gps_control},
    {176, fxt_gps_test},
    {178, fxt_gps_read_result},
    {185, fxt_device_wifi_address},
    {187, fxt_device_wifi_rtx_test},
    {191, fxt_handle_adb_serial_no},
    {193, fxt_handle_board_pcba_ctrl},
    {219, fxt_handle_not_permit_handshake},
    {224, fxt_device_battery_voltage_check},
    {226, fxt_device_battery_voltage_check},
    {236, fxt_handle_power_off},
    {240, fxt_enter_idle},
    {244, fxt_modem_boot_dl_fin_read},
};

// Picks the descriptor at the moment of sending, so a pty that the reader has closed and opened
// again is used with its new descriptor. A channel value other than FXT_CHANNEL_PC ends up at the
// application pty; range checks are left to the caller.
int fd_of(uint32_t channel) {
  return channel == FXT_CHANNEL_PC ? g_fxt_ctx.m_fd_pc : g_fxt_ctx.m_app_pty.m_ptm_fd;
}

}  // namespace

// Returns text for logging and never null. The table is built on the first call, and C++
// guarantees that this happens once even when several threads arrive together. Example: 45 gives
// "FXT_VERSION_CMD", while 44 and 300 both give "(undefined)", the first from its slot and the
// second from the range check.
const char* fxt_cmd_name(uint32_t id) {
  static const NameTable table;
  return id < 256 ? table.names[id] : "(undefined)";
}

// Stores a handler in the table of the given channel; a channel other than the PC means the
// application table. The last registration wins, and a null handler empties the slot, after which
// the application dispatcher treats the id as unregistered. No lock is taken, so changing a slot
// while a reader is dispatching needs care.
int32_t fxt_handle_reg_handle_func(uint32_t channel, uint32_t id, fxt_handle_func handler) {
  // The bound protects the array write below; an id equal to FXT_HANDLER_COUNT is already one past
  // the end.
  if (id >= FXT_HANDLER_COUNT) return ERR_INVALID_PARAM;
  fxt_handle_func* table = channel == FXT_CHANNEL_PC ? g_fxt_ctx.m_handle_pc_func_a
                                                     : g_fxt_ctx.m_handle_app_func_a;
  if (handler == nullptr) {
    FXT_WARN("clean the handle function of request id: %d", static_cast<int>(id));
  } else if (table[id] != nullptr) {
    // Replacing a handler is allowed and only warned about. Filling the application table triggers
    // this once, for id 219, which is first given to fxt_modem_handle_req and then to
    // fxt_handle_dfxt1_cmd.
    FXT_WARN("re-register the handle function of request id: %d", static_cast<int>(id));
  }
  table[id] = handler;
  FXT_LOGD("%s register command id: %d(0x%02x) - %s", channel == FXT_CHANNEL_PC ? "PC" : "APP",
           static_cast<int>(id), id, fxt_cmd_name(id));
  return ERR_NONE;
}

// Rebuilds both tables from nothing, so a second start does not inherit old slots. An id that is
// in none of the application lists stays null and is answered with an error by
// fxt_handle_app_request.
void fxt_handle_register_all() {
  memset(g_fxt_ctx.m_handle_pc_func_a, 0, sizeof(g_fxt_ctx.m_handle_pc_func_a));
  memset(g_fxt_ctx.m_handle_app_func_a, 0, sizeof(g_fxt_ctx.m_handle_app_func_a));
  for (const Registration& r : kPcHandlers) {
    fxt_handle_reg_handle_func(FXT_CHANNEL_PC, r.id, r.handler);
  }
  // The modem ids have to go in before kAppHandlers. With the two loops swapped, the general modem
  // request would overwrite the dedicated handler of id 219.
  for (uint8_t id : kAppModemIds) {
    fxt_handle_reg_handle_func(FXT_CHANNEL_APP, id, fxt_modem_handle_req);
  }
  for (const Registration& r : kAppHandlers) {
    fxt_handle_reg_handle_func(FXT_CHANNEL_APP, r.id, r.handler);
  }
}

// Logs a message as hexadecimal text. The text is limited by the local buffer, whose size is
// passed on, while data_len reports the full length given by the caller.
void fxt_log_hex(const char* label, const uint8_t* data, uint32_t length) {
  char text[FXT_HEX_TEXT_SIZE];
  fxt_hex_text(data, length, text, sizeof(text));
  FXT_LOGD("%s: (data_len = %d) -- %s", label, static_cast<int>(length), text);
}

// Writes one message to the channel and reports how it went. The record is zeroed after a complete
// write but left as it was on a failure, so a caller may rely on its contents only in the failure
// case. It must not point to data that is needed after sending.
int32_t fxt_handle_send_rsp(uint32_t channel, fxt_record_st* rsp) {
  // Channel numbers run from 1 to 254 here; 0 and 255 upward are refused before a descriptor is
  // chosen.
  if (channel == 0 || channel >= 255 || rsp == nullptr) return ERR_INVALID_PARAM;
  // A length set in the record takes priority; 0 means that the length comes from the message
  // itself. A stale length would therefore send the wrong number of bytes: a leftover 40 before a
  // 12-byte message would put 28 extra bytes on the line.
  uint32_t len = rsp->length != 0 ? rsp->length : fxt_msg_get_length(rsp->data);
  if (len == 0 || len > FXT_MSG_MAX) return ERR_INVALID_PARAM;
  const int fd = fd_of(channel);
  // Descriptors are -1 when closed, and 0 counts as closed too, so a reply during a lost
  // connection ends here without a write.
  if (fd <= 0) {
    FXT_LOGE("invalid fd");
    return ERR_OPERATION_FAILED;
  }
  ssize_t n;
  do {
    n = write(fd, rsp->data, len);
  } while (n < 0 && errno == EINTR && !pub_util_thread_stop_requested());
  if (n < 0) {
    FXT_LOGE("write fail: %d - %s", errno, strerror(errno));
    return ERR_SYSCALL_FAILED;
  }
  // The rest of a partly written message is not sent later. The caller sees ERR_SHORT_WRITE, and
  // the record still holds the whole message.
  if (static_cast<uint32_t>(n) != len) {
    FXT_WARN("write not completed: to write(%d) != written(%d)", static_cast<int>(len),
             static_cast<int>(n));
    return ERR_SHORT_WRITE;
  }
  fxt_log_hex(channel == FXT_CHANNEL_PC ? "send PC rsp data: " : "send APP rsp data: ", rsp->data,
              len);
  // Clears the length along with the data, so that the next message built in this record starts
  // with length 0 and is measured from its own header.
  memset(rsp, 0, sizeof(*rsp));
  return ERR_NONE;
}

// Builds a reply that carries just the result code in atom 1 and sends it. Code 0 means success,
// which is how fxt_handle_send_rsp_ok uses it; the dispatcher sends 1 for a failed request and the
// modem handlers send 10. Whatever rsp held before is discarded first.
int32_t fxt_handle_send_rsp_err(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id, int32_t code) {
  if (rsp == nullptr) return ERR_INVALID_PARAM;
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, rsp_id);
  fxt_msg_add_int(rsp->data, 1, code);
  if (channel == FXT_CHANNEL_PC) {
    // The message is built in the application form, so a reply for the PC has to be converted
    // before it is sent. A failed conversion returns its own code and nothing is written.
    const int32_t rc = fxt_convert_app_2_pc(rsp);
    if (rc != ERR_NONE) return rc;
  }
  return fxt_handle_send_rsp(channel, rsp);
}

int32_t fxt_handle_send_rsp_ok(uint32_t channel, fxt_record_st* rsp, uint8_t rsp_id) {
  return fxt_handle_send_rsp_err(channel, rsp, rsp_id, 0);
}

// Fills the record in place and sends it to the PC. After a successful send rec is all zero, so a
// caller that still needs its contents has to copy them beforehand.
int32_t fxt_handle_send_pre_rsp_for_pc(uint32_t channel, fxt_record_st* rec) {
  if (channel != FXT_CHANNEL_PC || rec == nullptr) return ERR_INVALID_PARAM;
  fxt_fill_pre_rsp(rec);
  return fxt_handle_send_rsp(channel, rec);
}

// Runs the handler for one request. A handler sends its own reply and returns ERR_NONE; another
// value makes this function send an error reply. A handler that has already reported a failure to
// the application must therefore return the outcome of that send, otherwise the application
// receives two replies.
void fxt_handle_app_request(fxt_record_st* req, fxt_record_st* rsp) {
  const uint8_t id = fxt_msg_get_id(req->data);
  FXT_LOGD("receive command id: %d(0x%02X) - %s", id, id, fxt_cmd_name(id));
  int32_t rc = ERR_OPERATION_FAILED;
  // Id 255 is turned away before the table is indexed. Its reply id is 255 + 1 cut to eight bits,
  // which is 0.
  if (id == 255) {
    FXT_LOGE("unknown FXT request id: %d", id);
  } else if (g_fxt_ctx.m_handle_app_func_a[id] == nullptr) {
    FXT_LOGE("unregistered FXT request id: %d", id);
  } else {
    rc = g_fxt_ctx.m_handle_app_func_a[id](FXT_CHANNEL_APP, req, rsp);
  }
  if (rc != ERR_NONE) {
    FXT_LOGE("request %d failed: %d", id, rc);
    const int32_t sent =
        fxt_handle_send_rsp_err(FXT_CHANNEL_APP, rsp, static_cast<uint8_t>(id + 1), 1);
    if (sent != ERR_NONE) FXT_LOGE("send error reply fail: %d", sent);
  }
}

// Thread body that owns the application pty: it reads, dispatches and clears, one request after
// the other. Handlers run on this thread, so a slow modem answer delays the next request, and
// m_req and m_rsp are not used by two application requests at once.
void* fxt_handle_read_app_loop(void*) {
  pub_util_init_thread_signal();
  handle_context_st& c = g_fxt_ctx;
  memset(&c.m_req, 0, sizeof(c.m_req));
  memset(&c.m_rsp, 0, sizeof(c.m_rsp));
  while (!pub_util_thread_stop_requested()) {
    const uint32_t held = c.m_req.length;
    // One byte less than FXT_MSG_MAX is read, which keeps a zero byte behind the data because the
    // record was cleared beforehand.
    const ssize_t n = read(c.m_app_pty.m_ptm_fd, c.m_req.data + held, FXT_MSG_MAX - 1 - held);
    // The stop flag is checked before the result is judged, since a stop can be what ended the
    // read, and the pty should not be reopened then.
    if (pub_util_thread_stop_requested()) break;
    if (n == 0) {
      FXT_WARN("app read empty data");
      // The pause keeps repeated empty reads from using a whole processor core.
      usleep(200 * 1000);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // On Linux the master side of a pty reports EIO when the other side has been closed. That is
      // an ordinary disconnect, so the pty is closed and opened again for the next application. If
      // opening fails, the thread ends.
      if (errno == EIO) {
        FXT_LOGD("pty disconnect: pts name(%s), pts mapping name(%s)", c.m_app_pty.m_pts_name_a,
                 c.m_app_pty.m_pts_mapping_name_a);
        pub_pty_close(&c.m_app_pty);
        if (pub_pty_open(&c.m_app_pty) == ERR_NONE) continue;
        pub_pty_close(&c.m_app_pty);
        break;
      }
      FXT_LOGE("pty disconnect: pts name(%s), pts mapping name(%s), thread id(%d), PTM fd(%d)",
               c.m_app_pty.m_pts_name_a, c.m_app_pty.m_pts_mapping_name_a, gettid(),
               c.m_app_pty.m_ptm_fd);
      pub_pty_close(&c.m_app_pty);
      break;
    }
    c.m_req.length = held + static_cast<uint32_t>(n);
    fxt_log_hex("handle APP req data: ", c.m_req.data, c.m_req.length);
    fxt_handle_app_request(&c.m_req, &c.m_rsp);
    // Without this, a short request would be followed by bytes of a longer earlier one, and held
    // would no longer start at 0.
    memset(&c.m_req, 0, sizeof(c.m_req));
  }
  FXT_LOGD("application reader ends");
  return nullptr;
}
