// Flash-access plug-in "AEP_FLASHACC": copies NV ranges the modem reports as changed from the
// modem NV cache into the NV data files, writes the production-test area at the end of a
// production test and the MA data on a radio power change.
#include "tavd_plugins/aep_flashacc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <tav/tav_mdm.h>
#include <tav/tav_os.h>
#include <tavd_nv/tp_nvram.h>

#include <tavd/at_param.h>

#include "aep_common.h"

namespace {

using aep::Skeleton;

// Copies bytes from the modem's NV cache into four data files. A "^DFSUI: " line queues a read;
// the read thread lists the changed ranges with AT^DFSR and posts them one by one, and the write
// thread checks each range, reads it from the cache and writes it at the same offset of its file.
// A "^DENDTST: " line and the power-change entry copy a whole area on the calling thread instead.
// The skeleton lock covers the response buffer and whole-area copies, g_file_mutex the file
// handles; where both are needed, the skeleton lock is taken first.
constexpr uint32_t kDfsrBufferSize = 2050000;
// The buffer size above is kMaxRecords times this window: 1000 * 2050 = 2050000.
constexpr size_t kDfsrWindow = 2050;
constexpr uint32_t kShortRspSize = 100;
constexpr uint32_t kRangeMaxLen = 1000;
constexpr uint32_t kMaDataLen = 655360;

// The values are the file ids the modem sends, and they index kFilePaths and g_files, so the order
// of all three must agree.
enum FileId : uint32_t { kFileFxt = 0, kFileDa = 1, kFileMa = 2, kFileUser = 3, kFileCount = 4 };

const char* const kFilePaths[kFileCount] = {NVRAM_FXT_FILE, NVRAM_DA_FILE, NVRAM_MA_FILE,
                                            NVRAM_USER_DATA_FILE};

// Declared ahead because g_skel takes their addresses while the code behind them uses g_skel.
int32_t data_read(uint32_t phone_id);
int32_t data_write(const aep::WriteRequest& request);

Skeleton g_skel = {"AEP_FLASHACC",
                   "aep_flashacc",
                   "flashacc",
                   "AEP_FLASHACC_READ_QUEUE",
                   "AEP_FLASHACC_WRITE_QUEUE",
                   "AEP_FLASHACC_READ_THREAD",
                   "AEP_FLASHACC_WRITE_THREAD",
                   "aep_flashacc_data_read_mutex",
                   data_read,
                   "g_aep_flashacc_data_read",
                   data_write,
                   "g_aep_flashacc_data_write"};

// The plug-in's own handles of the data files; the mutex keeps each seek-and-write whole,
// since the write thread, the end-of-test and the power-change paths write on their own
// threads.
std::mutex g_file_mutex;
// A null entry means not open, and write_file refuses it.
FILE* g_files[kFileCount] = {nullptr, nullptr, nullptr, nullptr};

// Last end-of-test count.
int8_t g_dendtst_resend_times = 0;

// "AT^DFSR" response buffer, allocated once for the process.
char* dfsr_buffer() {
  static char* buffer = static_cast<char*>(calloc(1, kDfsrBufferSize));
  return buffer;
}

int32_t open_files() {
  std::lock_guard<std::mutex> guard(g_file_mutex);
  for (uint32_t i = 0; i < kFileCount; ++i) {
    // Files already open are kept, so a repeated call opens only the missing ones. The first
    // failure ends the loop and leaves the earlier files open.
    if (g_files[i] != nullptr) continue;
    // Mode r+ needs an existing file and does not truncate it, which matters because ranges
    // replace parts of the content. The e keeps the handle out of programs the daemon starts.
    FILE* f = fopen(kFilePaths[i], "r+e");
    if (f == nullptr) {
      AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_open_file() open %s fail\n", kFilePaths[i]);
      return -1;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    g_files[i] = f;
  }
  return 0;
}

void close_files() {
  AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_close_file()\n");
  std::lock_guard<std::mutex> guard(g_file_mutex);
  // A reference, so that the array entry itself becomes null and a later write is refused instead
  // of using a closed handle.
  for (FILE*& f : g_files) {
    if (f != nullptr) fclose(f);
    f = nullptr;
  }
}

// Writes bytes at offset of a data file, flushed and synchronised. `who` names the caller in
// the failure lines. -> 0 or -1.
int32_t write_file(uint32_t file_id, uint32_t offset, const void* bytes, size_t length,
                   const char* who) {
  std::lock_guard<std::mutex> guard(g_file_mutex);
  // The id is checked before it is used as an index.
  FILE* f = file_id < kFileCount ? g_files[file_id] : nullptr;
  if (f == nullptr) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() g_aep_flashacc_get_file_status null\n", who);
    return -1;
  }
  if (fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() seek file fail\n", who);
    return -1;
  }
  // Written as one element of length bytes, so the result is 1 only when the whole block went out.
  // A length of 0 would count as a failure.
  if (fwrite(bytes, length, 1, f) != 1) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() fwrite file fail\n", who);
    return -1;
  }
  // The order matters: fflush passes the stdio data to the kernel, and fsync then pushes it to
  // storage.
  fflush(f);
  fsync(fileno(f));
  return 0;
}

// The single-parameter indications: -> the count's low byte, or -1 (bad parameter).
int32_t parse_count(char* text, const char* who) {
  if (aep::param_count(text) != 1) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() sc_atiext_parse_param_number failure\n", who);
    return -1;
  }
  uint32_t value = 0;
  char* cursor = text;
  if (sc_atiext_parse(&cursor, "L", &value) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() sc_atiext_parse failure\n", who);
    return -1;
  }
  // The result stays within 0 to 255, so it cannot be mistaken for -1. A value of 256 gives 0.
  return static_cast<int32_t>(value & 0xFF);
}

// Copies a whole area of the cache into a data file from offset 0, under the plug-in lock.
int32_t write_area(uint32_t file_id, uint32_t address, uint32_t length, const char* who) {
  // Held over the cache read and the file write, so two whole-area copies cannot overlap.
  if (!aep::skel_lock(g_skel)) return -1;
  // Stays -1 until the file write has succeeded; each failure falls through to the common free and
  // unlock below.
  int32_t rc = -1;
  auto* bytes = static_cast<uint8_t*>(calloc(1, length + 1));
  if (bytes == nullptr) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() NULL == aep_flashacc_data_ptr\n", who);
  } else if (tp_nvram_cache_read(bytes, length, address, NVRAM_INTERNAL_SELECT) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() convert_pdu_to_nvram_data_format fail\n", who);
  } else if (write_file(file_id, 0, bytes, length, who) == 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: %s() successful\n", who);
    rc = 0;
  }
  free(bytes);
  aep::skel_unlock(g_skel);
  return rc;
}

int32_t fxt_data_write() {
  AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_fxt_data_write()\n");
  return write_area(kFileFxt, NVRAM_FXT_BASE, NVRAM_FXT_SIZE, "g_aep_flashacc_fxt_data_write");
}

int32_t send_dmaet(uint32_t phone_id) {
  AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_send_dmaet()\n");
  char rsp[kShortRspSize];
  int32_t rc = 0;
  if (aep::at_send(phone_id, "AT^DMAET\r", rsp, sizeof rsp) < 1) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_send_dmaet() tel_ati_sync_cmd_send fail\n");
    rc = -1;
  }
  // Printed after a failure too, which works because at_send leaves rsp terminated either way.
  AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_send_dmaet() at_rsp_a = %s\n", rsp);
  return rc;
}

int32_t parse_dfsui(char* text) {
  AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dfsui()\n");
  const int32_t count = parse_count(text, "aep_flashacc_parse_dfsui");
  if (count < 0) return -1;
  // A count of 0 means there is nothing to fetch, so no read is queued and the caller gets -1.
  if (count == 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dfsui() MODEM has cleaned the data, so do "
            "nothing.\n");
    return -1;
  }
  AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dfsui() MODEM resend_times %d.\n", count);
  // Returns the result of the posting; the ranges themselves are fetched later on the read thread.
  return aep::skel_post_read(g_skel, 0, aep::kCmdRead);
}

int32_t parse_dendtst(char* text) {
  AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dendtst()\n");
  const int32_t parsed = parse_count(text, "aep_flashacc_parse_dendtst");
  if (parsed < 0) return -1;
  // Counts from 128 up turn negative, for example 200 becomes -56. Repeats are still recognised,
  // since the stored count has the same type.
  const int8_t count = static_cast<int8_t>(parsed);
  AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dendtst() data_resend_times = %d, "
          "g_dendtst_resend_times=%d\n",
          count, g_dendtst_resend_times);
  if (count == 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dendtst() MODEM has cleaned the data, so "
            "do nothing.\n");
    return -1;
  }
  // The same count again is a repeat of a line already handled, so nothing is written or sent.
  if (count == g_dendtst_resend_times) return 0;
  // Stored before the write, so a repeat is ignored whatever the write's result; a different
  // nonzero count starts a new one.
  g_dendtst_resend_times = count;
  AEP_LOG("[AEP_FLASHACC][FLOW]:aep_flashacc_parse_dendtst() MODEM resend_times %d.\n", count);
  const int32_t rc = fxt_data_write();
  // AT^DMAET goes out only after the area has reached its file.
  if (rc != 0) return rc;
  return send_dmaet(0);
}

// ---- Read thread: fetch the changed ranges --------------------------------------------------

struct SplitResult {
  uint32_t phone_id;
  // Result of the latest post. It starts at -1, so a response without a usable record counts as a
  // failure.
  int32_t result;
};

void post_range(char* copy, void* ctx) {
  auto* split = static_cast<SplitResult*>(ctx);
  // Index and count are left at 0 because each range stands alone and needs no cycle.
  split->result = aep::skel_post_write(g_skel, split->phone_id, aep::kCmdWrite, copy);
  if (split->result != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_parse_modem_data() "
            "g_aep_flashacc_send_write_thread_msg fail!\n");
    // A refused post leaves the copy with this function, so it is freed here.
    free(copy);
  }
}

int32_t parse_modem_data(uint32_t phone_id, const char* response) {
  SplitResult split = {phone_id, -1};
  uint32_t markers = 0;
  // Ranges are posted while the split is still running, so those before a cut-off record are still
  // written to their files.
  if (aep::split_records(response, "\r\n^DFSR: ", kDfsrWindow, post_range, &split, &markers) !=
      0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_parse_modem_data() do not find end flag, node "
            "count is %d!\n",
            static_cast<int>(markers));
    return split.result;
  }
  if (markers == 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_parse_modem_data() input parameter is null!\n");
  }
  return split.result;
}

int32_t data_read(uint32_t phone_id) {
  char* buffer = dfsr_buffer();
  if (buffer == nullptr || !aep::skel_lock(g_skel)) return -1;
  int32_t rc = -1;
  // A good result is an operation id above 0, so 0 counts as a failure too.
  if (aep::at_send(phone_id, "AT^DFSR\r", buffer, kDfsrBufferSize) < 1) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_data_read() tel_ati_sync_cmd_send fail\n");
  } else {
    rc = parse_modem_data(phone_id, buffer);
  }
  // Cleared while the lock is still held, so the next read cannot find old ranges.
  memset(buffer, 0, kDfsrBufferSize);
  aep::skel_unlock(g_skel);
  return rc;
}

// ---- Write thread: copy one range -----------------------------------------------------------

struct Range {
  // The first three fields are in the order in which the modem's text gives them.
  uint32_t file_id;
  uint32_t offset;
  uint32_t length;
  // Allocated by convert_range and freed by data_write, also after a failed conversion.
  uint8_t* bytes;  // length + 1 bytes, from the cache
};

// Length of a data file's window: a range must lie inside it.
uint64_t file_window(uint32_t file_id) {
  switch (file_id) {
    case kFileFxt: return NVRAM_FXT_SIZE;
    case kFileDa:
    // DA and MA share one length, taken from the NV library at run time.
    case kFileMa: return tp_nvram_da_len();
    case kFileUser: return g_js_flash_nvram_data_size;
    // A window of 0 refuses every range, since the length is at least 1.
    default: return 0;
  }
}

int32_t convert_range(char* text, Range* range) {
  const char* who = "g_aep_flashacc_convert_pdu_to_nvram_data_format";
  if (aep::param_count(text) != 3) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() param_number fail!\n", who);
    return -1;
  }
  char* cursor = text;
  if (sc_atiext_parse(&cursor, "LLL", &range->file_id, &range->offset, &range->length) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() sc_atiext_parse fail!\n", who);
    return -1;
  }
  if (range->file_id >= kFileCount) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() fileid error!\n", who);
    return -1;
  }
  // A zero length is refused as well, as write_file could not report it as written.
  if (range->length == 0 || range->length > kRangeMaxLen) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() length error!\n", who);
    return -1;
  }
  // Offset and length come from the modem: a range reaching past its file's window would
  // grow the file or, through a wrapped cache address, copy another file's bytes into it.
  const uint64_t window = file_window(range->file_id);
  // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass. A
  // range that ends exactly at the window is accepted.
  if (static_cast<uint64_t>(range->offset) + range->length > window) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() range %u,%u,%u outside the file (%llu bytes), skipped\n",
            who, range->file_id, range->offset, range->length,
            static_cast<unsigned long long>(window));
    return -1;
  }
  range->bytes = static_cast<uint8_t*>(calloc(1, range->length + 1));
  if (range->bytes == nullptr) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() malloc fail!\n", who);
    return -1;
  }
  // The offset is relative to the file. For DA and MA the cache address is that offset plus the
  // area's base; user data keeps its offset but is read from a separate cache selected by as.
  uint32_t address = range->offset;
  uint32_t as = NVRAM_INTERNAL_SELECT;
  if (range->file_id == kFileDa) address += NVRAM_DA_BASE;
  if (range->file_id == kFileMa) address += NVRAM_MA_BASE;
  if (range->file_id == kFileUser) as = NVRAM_USER_DATA_SELECT;
  // A refused read would write zeros over the file's bytes: the range is skipped instead,
  // until the modem reports it again.
  if (tp_nvram_cache_read(range->bytes, range->length, address, as) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:%s() cache read of range %u,%u,%u refused, skipped\n", who,
            range->file_id, range->offset, range->length);
    // The bytes stay allocated on this path, and data_write frees them.
    return -1;
  }
  return 0;
}

int32_t data_write(const aep::WriteRequest& request) {
  // bytes starts as null, so the free after an early failure does nothing.
  Range range = {0, 0, 0, nullptr};
  if (convert_range(request.text, &range) != 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_data_write() "
            "convert_pdu_to_nvram_data_format fail\n");
    free(range.bytes);
    return -1;
  }
  // Uses the offset inside the file, not the cache address, which may have a base added.
  const int32_t rc =
      write_file(range.file_id, range.offset, range.bytes, range.length, "g_aep_flashacc_data_write");
  free(range.bytes);
  return rc;
}


}  // namespace

extern "C" {

int32_t aep_flashacc_init(uint32_t phone_id) {
  const int32_t rc = aep::skel_open(g_skel, phone_id);
  // A positive result means already opened; it is reported as success and the files are not looked
  // at again.
  if (rc != 0) return rc > 0 ? 0 : -1;
  const int32_t files = open_files();
  // Set even when a file could not be opened, so that a release still removes the threads and
  // closes the files that did open. The caller learns of the failure from the result.
  g_skel.opened = 1;
  return files;
}

int32_t tp_aep_flashacc_release(uint32_t phone_id) {
  const int32_t rc = aep::skel_close(g_skel, phone_id);
  if (rc != 0) return rc > 0 ? 0 : -1;
  // Comes after skel_close has deleted the write thread, which uses these handles.
  close_files();
  g_skel.opened = 0;
  // Back to the initial value, which also undoes the switch-off done by a failed
  // tp_aep_flashacc_config_hls.
  g_skel.unsolicited = 1;
  return 0;
}

int32_t tp_aep_flashacc_config_hls(tel_msg_state_ind_st* record) {
  if (record == nullptr) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:tp_aep_flashacc_config_hls() NULL parameter!!!\n");
    return -1;
  }
  const uint32_t phone_id = record->phone_id;
  if (phone_id > 1) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:tp_aep_flashacc_config_hls() Phone id error\n");
    return -1;
  }
  char rsp[kShortRspSize];
  // After an earlier failure the switch is 0, so this sends AT^DFSI=0 until a release sets it back
  // to 1.
  const int on = g_skel.unsolicited.load() == 1 ? 1 : 0;
  AEP_LOG("[AEP_FLASHACC][FUNC]: g_aep_flashacc_mode_unsolicited() is_unsolicited %d\n", on);
  char cmd[32];
  snprintf(cmd, sizeof cmd, "AT^DFSI=%d\r", on);
  // Only a negative result is a failure here, while the reads also refuse 0.
  if (aep::at_send(phone_id, cmd, rsp, sizeof rsp) < 0) {
    AEP_LOG("[AEP_CME][FLOW]:g_aep_flashacc_mode_unsolicited() Setting AT^DFSI error!\n");
    AEP_LOG("[AEP_FLASHACC][FLOW]:tp_aep_flashacc_config_hls() set unsolicited_indication "
            "FALSE.\n");
    // From now on unsol_front drops the lines and skel_post_read refuses requests, until a
    // release.
    g_skel.unsolicited = 0;
    return -1;
  }
  snprintf(cmd, sizeof cmd, "AT^DFST=%d,%d\r", 0, 1);
  // A failure here returns -1 but leaves the indications switched on.
  if (aep::at_send(phone_id, cmd, rsp, sizeof rsp) < 0) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_atcmd_list_init() Setting AT^DFST error!\n");
    AEP_LOG("[AEP_FLASHACC][FLOW]:tp_aep_flashacc_config_hls() set time interval FALSE.\n");
    return -1;
  }
  return 0;
}

int32_t tp_aep_flashacc_unsol_command(uint32_t, uint8_t* text, uint16_t* length, uint8_t) {
  // Either phone's line is handled as phone 0, whose state the plug-in keeps.
  std::string line;
  const int32_t front = aep::unsol_front(g_skel, "AEP_flashacc", text, length, &line);
  // Anything but 1 is already the final result: 0 for a line to ignore, -1 for one without a line
  // feed.
  if (front != 1) return front;
  if (char* at = aep::find_text(line, "^DFSUI: ")) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_dealwith_special_unsol_msg DFSUI.\n");
    // Skips the marker, so the parser sees the parameters alone. They point into line and are
    // valid until this function returns.
    return parse_dfsui(at + strlen("^DFSUI: "));
  }
  if (char* at = aep::find_text(line, "^DENDTST: ")) {
    AEP_LOG("[AEP_FLASHACC][FLOW]:g_aep_flashacc_dealwith_special_unsol_msg DENDTST.\n");
    return parse_dendtst(at + strlen("^DENDTST: "));
  }
  return 0;
}

int32_t g_aep_flashacc_update_hls_datas(uint32_t phone_id) {
  AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_update_hls_datas() phone_id: %d\n",
          static_cast<int>(phone_id));
  // The id is only checked; the copy below is the same for every accepted phone.
  if (phone_id > 2) {
    AEP_LOG("[AEP_FLASHACC][FLOW]: g_aep_flashacc_update_hls_datas() phone_id >= "
            "TEL_PHONE_MAX\n");
    return -1;
  }
  // The whole MA window, so each phone's section of the MA file equals the cache.
  (void)write_area(kFileMa, NVRAM_MA_BASE, kMaDataLen, "g_aep_flashacc_update_hls_data");
  // A failed copy does not change the result; it shows in the log lines of write_area and
  // write_file.
  return 0;
}

}  // extern "C"
