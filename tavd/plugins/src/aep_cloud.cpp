// Network and call-state broadcast plug-in "AEP_CLOUD": reads the master card's network
// registration on "^DMNSU: " and broadcasts it, and broadcasts the end of a circuit-switched
// call seen in "^DSCI: ".
#include "tavd_plugins/aep_cloud.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <board/board_rt.h>
#include <tav/tav_cfg.h>
#include <tav/tav_os.h>

#include "aep_broadcast.h"
#include <tavd/at_param.h>

#include "aep_common.h"

namespace {

using aep::Skeleton;

// An indication line only queues work for a registration read. The read thread sends AT^DMNSR,
// splits the answer and posts its records, numbered, to the write thread. That thread folds the
// master card's records into g_stored and, when the last one arrives with none missing, waits and
// broadcasts. Call ends skip the threads and are broadcast by the thread that delivers the line.
// The cycle variables need no lock, since they are touched on the write thread alone.
constexpr uint32_t kDmnsrBufferSize = 70000;
// The buffer size above is kMaxRecords times this window: 1000 * 70 = 70000.
constexpr size_t kDmnsrWindow = 70;
constexpr uint32_t kCallEndState = 6;
// The wait is cut into steps so that a stop request is noticed after one step at the latest, not
// after the whole wait.
constexpr int kPollTimes = 5;

const char kRegAction[] = "android.intent.action.NETWORK_REG_NOTIFY_STATUS";
const char kCallAction[] = "android.intent.action.CS_CALL_DISCONNECT_NOTIFY_STATUS";

// lac holds up to 9 characters and ci up to 19, plus the NUL. An empty lac or ci marks a record as
// not fit for broadcast.
struct RegRecord {
  uint32_t phone_id;
  uint32_t net_stat;
  char lac[10];
  char ci[20];
  uint32_t acc;
  uint32_t time;
};
// 4 + 4 + 10 + 20 gives 38, two padding bytes align acc at 40, and the last two fields end at 48.
static_assert(sizeof(RegRecord) == 48, "registration record");

struct CallRecord {
  uint32_t id;
  uint32_t idr;
  uint32_t state;
  uint32_t mode;
  uint32_t mpty;
  char number[30];
  char skipped;
  uint32_t type;
  uint32_t bs_type;
  uint32_t cause;
};

// Declared ahead because g_skel takes their addresses while their bodies use g_skel.
int32_t reg_data_read(uint32_t phone_id);
int32_t reg_data_write(const aep::WriteRequest& request);

// The initialisers are positional and must follow the field order of Skeleton; the atomics keep
// their defaults.
Skeleton g_skel = {"AEP_CLOUD",
                   "aep_cloud",
                   "cloud",
                   "AEP_CLOUD_READ_QUEUE",
                   "AEP_CLOUD_WRITE_QUEUE",
                   "AEP_CLOUD_READ_THREAD",
                   "AEP_CLOUD_WRITE_THREAD",
                   "aep_cloud_data_read_mutex",
                   reg_data_read,
                   "g_aep_cloud_network_reg_data_read",
                   reg_data_write,
                   "g_aep_cloud_network_reg_data_write"};

// Cycle state of the write thread. Each record carries its place in its response and the
// number of records posted for it, so the records of one response form one cycle even when a
// new read starts while the write thread still handles or waits on the previous cycle.
uint32_t g_network_reg_total_num = 0;
// Counts the records handled in this cycle, rejected ones included, so that a gap shows when the
// last record arrives.
uint32_t g_network_reg_deal_num = 0;
RegRecord g_stored;

char* dmnsr_buffer() {
  // Allocated on the first call and kept. A failed allocation is kept as well, and reg_data_read
  // then returns -1.
  static char* buffer = static_cast<char*>(calloc(1, kDmnsrBufferSize));
  return buffer;
}

void reset_cycle() {
  AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_reset_data\n");
  g_network_reg_total_num = 0;
  g_network_reg_deal_num = 0;
  memset(&g_stored, 0, sizeof g_stored);
}

void broadcast_registration(const RegRecord& rec) {
  // This also stops a cycle in which no record passed merge_record, because reset_cycle leaves
  // g_stored zeroed.
  if (rec.lac[0] == '\0' || rec.ci[0] == '\0') {
    AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_broadcast_data ci or lac is null!\n");
    return;
  }
  aep::Intent intent;
  intent.action = kRegAction;
  intent.int_extras = {{"phone_id", rec.phone_id},
                       {"status", rec.net_stat},
                       {"time", rec.time},
                       {"access", rec.acc}};
  intent.string_extras = {{"lac", rec.lac}, {"ci", rec.ci}};
  aep::broadcast_intent(intent);
}

// ---- Read thread ---------------------------------------------------------------------------

void collect_record(char* copy, void* ctx) {
  static_cast<std::vector<char*>*>(ctx)->push_back(copy);
}

void parse_modem_data(const char* response) {
  AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_parse_modem_data() cmd_rsp_ptr:%s\n", response);
  // The copies are collected first because every request must carry the total, which is known only
  // after the split.
  std::vector<char*> records;
  uint32_t markers = 0;
  const int32_t split = aep::split_records(response, "\r\n^DMNSR: ", kDmnsrWindow,
                                           collect_record, &records, &markers);
  if (split != 0) {
    AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_parse_modem_data() do not find end flag, node count "
            "is %d!\n",
            static_cast<int>(markers));
    // An answer cut off in the middle is dropped whole; nothing was posted yet, so the copies are
    // still owned here.
    for (char* r : records) free(r);
    return;
  }
  AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_parse_modem_data() g_network_reg_total_num:%d\n",
          static_cast<int>(markers));
  // Taken from the copies and not from markers, which also counts empty records that are never
  // posted.
  const uint32_t count = static_cast<uint32_t>(records.size());
  for (uint32_t i = 0; i < count; ++i) {
    // The request's phone id is a fixed 0; the record's own phone id is inside its text. On
    // success the write thread frees the text.
    if (aep::skel_post_write(g_skel, 0, aep::kCmdWrite, records[i], i, count) != 0) {
      AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_parse_modem_data() "
              "g_aep_cloud_send_write_thread_msg fail!\n");
      free(records[i]);
    }
  }
}

int32_t reg_data_read(uint32_t phone_id) {
  char* buffer = dmnsr_buffer();
  if (buffer == nullptr || !aep::skel_lock(g_skel)) return -1;
  int32_t rc = 0;
  // A good result is an operation id above 0, so 0 counts as a failure too.
  if (aep::at_send(phone_id, "AT^DMNSR\r", buffer, kDmnsrBufferSize) < 1) {
    AEP_LOG("[AEP_CLOUD][FLOW]: g_aep_cloud_network_reg_data_read() tel_ati_sync_cmd_send "
            "fail\n");
    rc = -1;
  } else {
    parse_modem_data(buffer);
  }
  // Cleared before the unlock, so the next read starts from an empty buffer.
  memset(buffer, 0, kDmnsrBufferSize);
  aep::skel_unlock(g_skel);
  return rc;
}

// ---- Write thread --------------------------------------------------------------------------

int32_t parse_registration(char* text, RegRecord* rec) {
  // The count must match the six letters of the format below.
  if (aep::param_count(text) != 6) return -1;
  char* cursor = text;
  return sc_atiext_parse(&cursor, "LLSSLL", &rec->phone_id, &rec->net_stat,
                           static_cast<int>(sizeof rec->lac) - 1, rec->lac,
                           static_cast<int>(sizeof rec->ci) - 1, rec->ci, &rec->acc, &rec->time);
}

// Decides between two records of one cycle. Status 1 or 2 replaces whatever is stored, an equal
// status lets the later record win, and 0 replaces only a status above 2. With 3 stored, a new 0
// is taken; with 2 stored, a new 0 is ignored; with 0 stored, a new 3 is ignored.
bool takes_place_of_stored(const RegRecord& rec) {
  return rec.net_stat == g_stored.net_stat || rec.net_stat == 1 || rec.net_stat == 2 ||
         (rec.net_stat == 0 && g_stored.net_stat > 2);
}

void merge_record(char* text) {
  RegRecord rec;
  memset(&rec, 0, sizeof rec);
  if (text == nullptr) {
    AEP_LOG("[AEP_CLOUD][FLOW]: g_aep_cloud_network_reg_data_write() ptr null!\n");
  } else if (parse_registration(text, &rec) != 0) {
    AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write parse fail!!!\n");
  } else if (rec.phone_id != cfg_get_tav_master_card()) {
    AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write NOT MASTER CARD!\n");
  } else {
    // The first accepted record is stored without a comparison. If its lac or ci is empty, the
    // next accepted record counts as the first again.
    if (g_stored.lac[0] == '\0' || g_stored.ci[0] == '\0') {
      AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write first valid data!\n");
      g_stored = rec;
    } else {
      AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write compare!!!\n");
      if (takes_place_of_stored(rec)) g_stored = rec;
    }
    // The broadcast therefore carries phone_id 0 whichever card is the master.
    g_stored.phone_id = 0;
  }
}

int32_t reg_data_write(const aep::WriteRequest& request) {
  // The first record of a response starts its cycle (a cycle left unfinished by a lost
  // record ends there without a broadcast).
  if (request.index == 0) reset_cycle();
  g_network_reg_total_num = request.count;
  // Counted before the merge, so a record that fails to parse or belongs to the other card does
  // not hold up the cycle.
  ++g_network_reg_deal_num;
  AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write g_network_reg_total_num :%d, "
          "g_network_reg_deal_num:%d\n",
          static_cast<int>(g_network_reg_total_num), static_cast<int>(g_network_reg_deal_num));
  merge_record(request.text);
  // Both tests are needed. With three records and the second one lost, index 2 arrives as the last
  // while the handled count is 2, so nothing is broadcast.
  if (request.index + 1 != request.count || g_network_reg_deal_num != request.count) return 0;
  // Copied because reset_cycle clears g_stored; resetting before the wait leaves no old state
  // behind if a stop ends it early.
  const RegRecord done = g_stored;
  reset_cycle();
  AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write phone_id:%u net_stat:%u lac:%s "
          "ci:%s acc:%u time:%u\n",
          done.phone_id, done.net_stat, done.lac, done.ci, done.acc, done.time);
  // A release of the plug-in cuts the wait short and nothing is sent.
  int poll_index = 0;
  for (; poll_index < kPollTimes; ++poll_index) {
    if (tp_os_thread_stop_requested() != 0) return 0;
    tp_os_thread_sleep(board::scaled_ms(1000));
  }
  // Catches a stop request made during the last sleep, which the loop no longer checks.
  if (tp_os_thread_stop_requested() != 0) return 0;
  AEP_LOG("[ATIEXT][FLOW]: g_aep_cloud_network_reg_data_write poll_index:%d\n", poll_index);
  broadcast_registration(done);
  return 0;
}

// ---- Unsolicited text ----------------------------------------------------------------------

int32_t parse_dmnsu(char* text) {
  AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dmnsu()\n");
  if (aep::param_count(text) != 1) {
    AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dmnsu() sc_atiext_parse_param_number failure\n");
    return -1;
  }
  uint32_t count = 0;
  char* cursor = text;
  if (sc_atiext_parse(&cursor, "L", &count) != 0) {
    AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dmnsu() sc_atiext_parse failure\n");
    return -1;
  }
  // Only the low byte counts: 256 is treated as 0 and refused, 257 as 1.
  if ((count & 0xFF) == 0) return -1;
  return aep::skel_post_read(g_skel, 0, aep::kCmdRead);
}

int32_t parse_dsci(uint32_t phone_id, char* text) {
  AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dsci()\n");
  if (text == nullptr) {
    AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dsci() invalid parameter\n");
    return -1;
  }
  if (phone_id > 1) {
    AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dsci() phone_id %d invalid\n",
            static_cast<int>(phone_id));
    return -1;
  }
  // Only an empty list is refused here; the parse below decides whether the nine values are there.
  if (aep::param_count(text) == 0) {
    AEP_LOG("[AEP_CLOUD][FLOW]:aep_cloud_parse_dsci() sc_atiext_parse_param_number failure\n");
    return -1;
  }
  CallRecord call;
  memset(&call, 0, sizeof call);
  char* cursor = text;
  if (sc_atiext_parse(&cursor, "LLLLLSLLL", &call.id, &call.idr, &call.state, &call.mode,
                        &call.mpty, static_cast<int>(sizeof call.number) - 1, call.number,
                        &call.type, &call.bs_type, &call.cause) != 0) {
    return -1;
  }
  // Other call states are valid input and end here without a broadcast.
  if (call.state != kCallEndState) return 0;
  aep::Intent intent;
  intent.action = kCallAction;
  intent.int_extras = {{"phone_id", phone_id}, {"mo_mt", call.idr}, {"cause", call.cause}};
  // The result is not passed on, so the line counts as handled even when the tool did not start.
  aep::broadcast_intent(intent);
  return 0;
}


}  // namespace

extern "C" {

int32_t aep_cloud_init(uint32_t phone_id) {
  const int32_t rc = aep::skel_open(g_skel, phone_id);
  // A positive result means already opened, which callers see as success.
  if (rc != 0) return rc > 0 ? 0 : -1;
  // Set last, because posting is refused until the threads and queues exist.
  g_skel.opened = 1;
  return 0;
}

int32_t tp_aep_cloud_release(uint32_t phone_id) {
  const int32_t rc = aep::skel_close(g_skel, phone_id);
  if (rc != 0) return rc > 0 ? 0 : -1;
  g_skel.opened = 0;
  // Back to the initial value, so the next init starts with indications on.
  g_skel.unsolicited = 1;
  return 0;
}

int32_t tp_aep_cloud_unsol_command(uint32_t phone_id, uint8_t* text, uint16_t* length,
                                   uint8_t) {
  std::string line;
  const int32_t front = aep::unsol_front(g_skel, "AEP_CLOUD", text, length, &line);
  if (front != 1) return front;
  // line is a private copy, and the text pointer handed to the parser is valid until this function
  // returns. A text holding both markers is handled as DMNSU only.
  if (char* at = aep::find_text(line, "^DMNSU: ")) {
    AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_dealwith_special_unsol_msg DMNSU.\n");
    return parse_dmnsu(at + strlen("^DMNSU: "));
  }
  if (char* at = aep::find_text(line, "^DSCI: ")) {
    AEP_LOG("[AEP_CLOUD][FLOW]:g_aep_cloud_dealwith_special_unsol_msg DSCI.\n");
    return parse_dsci(phone_id, at + strlen("^DSCI: "));
  }
  return 0;
}

int32_t tp_aep_cloud_read_network_reg_data(void) {
  AEP_LOG("[AEP_CLOUD][FLOW]:tp_aep_cloud_read_network_reg_data\n");
  // The read thread answers this with AT^DMNSR, as for an indication. It is refused while the
  // plug-in is closed or its indications are off.
  return aep::skel_post_read(g_skel, 0, aep::kCmdRead);
}

}  // extern "C"
