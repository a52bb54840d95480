// Event-log engine: the table of modem log channels, their workers, the frame parser that
// follows both directions and the requests written to the modem.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "elog/elog_util.h"

#define ELOG_CHANNELS 5
#define ELOG_PF 0
#define ELOG_HLS 1
#define ELOG_PHY0 2
#define ELOG_PHY1 3
#define ELOG_PFM 4
#define ELOG_ERR_DEVICE (-118)
#define ELOG_RING_SIZE 1048576u
#define ELOG_BLOCK 20480u

// Request types.
#define ELOG_REQ_RELEASE 1
#define ELOG_REQ_ACCESS 3
#define ELOG_REQ_SLEEP_ENABLE 5
#define ELOG_REQ_SLEEP_DISABLE 7
#define ELOG_REQ_ACCESS_IND_REPLY 9
#define ELOG_REQ_ACCESS_ACK 10

// Parser direction: 1 towards the modem, 2 from the modem.
#define ELOG_DIR_UP 1
#define ELOG_DIR_DOWN 2

// hls message ids.
#define HLS_ACCESS_REQ 12026u
#define HLS_ACCESS_CNF 12027u
#define HLS_ACCESS_IND 12028u
#define HLS_RELEASE_REQ 12029u
#define HLS_RELEASE_CNF 12086u
#define HLS_ACCESS_IND_REPLY 12087u
#define HLS_PRINT_CTRL 12182u
#define HLS_SLEEP_REQ 12227u
#define HLS_SLEEP_CNF 12228u
// phy message ids.
#define PHY_ACCESS_REQ 0x80820006u
#define PHY_RELEASE_REQ 0x80820007u
#define PHY_ACCESS_CNF 0x80000004u
#define PHY_RELEASE_CNF 0x80000005u
// pf control types.
#define PF_ACCESS_REQ 10u
#define PF_RELEASE_REQ 12u
#define PF_ACCESS_ACK 18u
#define PF_RELEASE_CNF 20u
#define PF_ACCESS_CNF 26u

// Parser state of one direction (66 bytes of fields).
struct elog_parse_st {
  uint8_t sync[8];
  uint8_t sync_len;
  uint16_t match_pos;
  uint8_t state;
  uint32_t frame_len;
  uint32_t done;
  uint32_t msg_id;
  uint8_t reserved[8];
  uint32_t counter;
  uint32_t identify_err_count;
  uint8_t header[26];
};

typedef void* (*elog_worker_fn)(void*);

struct pc_log_st {
  int32_t fd;
  uint32_t catch_log;
  char dev_name[100];
  pthread_t receive_thread;
  elog_worker_fn receive_worker, downlink_worker, uplink_worker;
  elog_timer_cb log_stop_cb, req_response_cb;
  RingBuf gDataRingBuf;
  RingBuf up_ring;
  elog_parse_st up_parse, down_parse;
  uint32_t index;
  pthread_t downlink_thread, uplink_thread;
  uint32_t running;
  uint32_t closed;
  uint8_t *down_read_buf, *receive_buf, *up_read_buf, *up_spare_buf;
  uint32_t down_total, up_total;
  elog_timer_slot log_stop_timer, req_response_timer;
  uint32_t is_rcv_release_req;
  sem_t up_data_sem, second_sem;
  uint8_t saved_msg[100];
  uint32_t will_save, saved_len, catch_mode, fixed_save_len;
  char filter_path[160];
  uint32_t modem_restarting;
  int32_t fd_modem;
  uint32_t pl_dump_flag_addr, pl1_dump_flag_addr;
  uint32_t access_confirmed;
  uint32_t initialised;
  // Wakes the downlink worker when the receive worker queued data.
  sem_t down_data_sem;
  uint32_t sems_ready;
};

// Five channels plus the end record.
extern pc_log_st listPcLog[ELOG_CHANNELS + 1];

// Downlink handler: handler(data, length, index) -> 0 on success.
typedef int32_t (*elog_downlink_fn)(const uint8_t*, uint32_t, uint32_t);
// Callbacks of the program that uses the engine.
typedef int32_t (*elog_update_ts_fn)(uint32_t index, uint32_t timestamp);
typedef int32_t (*elog_msg_treat_fn)(uint32_t index, uint32_t event);
typedef int32_t (*elog_updata_fn)(uint32_t index, const uint8_t* data, uint32_t len);
typedef int32_t (*elog_notify_fn)(void);

struct elog_dev_info_st {
  char trace[100];
  char tt[100];
  char pl0[100];
  char pl1[100];
};

// ---- Channel table (channel.cpp) -----------------------------------------------------------
void elog_pc_log_list_reset(void);
void elog_set_catch_mode(uint32_t mode);
void elog_set_modem_restarting(uint32_t flag);
int32_t elog_set_filter_name(uint32_t index, const char* name, uint32_t len);
int32_t elog_dev_info_reset(const elog_dev_info_st* names);
int32_t elog_reg_downlink_handle_func(elog_downlink_fn handler);
int32_t open_elog(uint32_t index);
int32_t close_elog(uint32_t index);
int32_t close_elog_device(uint32_t index);
void elog_deinit(void);
int32_t is_elog_closed(uint32_t index);
// Queues data from a PC towards the modem (parsed first) and wakes the uplink worker.
int32_t elog_queue_uplink(uint32_t index, const uint8_t* data, uint32_t len);

// Writes a whole message or block to the channel device under the channel's write lock
// (writeDeviceData's result).
int32_t elog_write_device(pc_log_st* record, const uint8_t* buf, uint32_t len);

// Driver request on "/dev/modem" (type 'M', number 4): argument {command, result, 0};
// command 3 gives the PL dump-flag address, 4 the PL1 one. ioctl's result and errno.
#define ELOG_MODEM_IOCTL 0x4D04
int elog_modem_ioctl(int fd, unsigned long request, uint32_t* arg);

// ---- Parser (parser.cpp) -------------------------------------------------------------------
int32_t parse_pc_log(int32_t direction, pc_log_st* record, const uint8_t* data, uint32_t len);
// Sets the pattern of a channel's two parse states and clears the rest.
void elog_parse_reset(pc_log_st* record);
// Header size of a channel's frames.
uint32_t elog_header_size(uint32_t index);

// ---- Requests (request.cpp) ----------------------------------------------------------------
// Builds request `type` of channel `index` into out (at least 1152 bytes); length or -1.
int32_t elog_build_request(uint32_t index, int32_t type, uint8_t* out, uint32_t size);
void addHlsHeaderMsg(uint8_t* buf, uint16_t total_len, uint32_t msg_id);
int32_t sendModemRequest(pc_log_st* record, int32_t type, uint32_t index);
int32_t send_a_filter_file_to_modem(pc_log_st* record, const char* path);
int32_t elog_start_modem(uint32_t index);
int32_t elog_stop_modem(uint32_t index);
int32_t reg_handle_func(elog_update_ts_fn ts, elog_msg_treat_fn treat, elog_updata_fn updata,
                        elog_notify_fn notify);
void elog_set_hls_print(uint32_t flag);
// The access-code index: advanced by an access confirmation with cause 2.
void elog_advance_access_code(void);
uint32_t elog_access_code_index(void);
// The three 16-byte hls access codes, a setting: a regular file readable by its owner only
// (root or this process's user), three lines of 32 hex digits. 0, or -1 (the codes are then
// all zeros). Without a successful load the first access request tries ELOG_ACCESS_CODE_FILE.
#define ELOG_ACCESS_CODE_FILE "/system/etc/kt-elog/hls_access_codes"
int32_t elog_load_access_codes(const char* path);
// Parses the file's text into codes; false on any other form.
bool elog_parse_access_codes(const char* text, size_t len, uint8_t codes[3][16]);
// The access result remembered from the last hls access confirmation.
void elog_set_access_result(uint8_t result);
// The four hls print and exception-report messages, open or close form.
int32_t elog_build_hls_print(uint8_t* out, int open_form);   // 34 bytes
int32_t elog_build_hls_except(uint8_t* out, int open_form);  // 223 bytes

extern elog_update_ts_fn g_elog_update_ts;
extern elog_msg_treat_fn g_elog_msg_treat;
extern elog_updata_fn g_elog_updata;
extern elog_notify_fn g_elog_notify;
