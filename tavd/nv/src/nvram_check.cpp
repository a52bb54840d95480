// Production-test image check: the check record, the chunked checksum, and the restore of the
// image (whole or only its covered region) from the OS library's backups.
#include <string.h>

#include <mutex>

#include "nv_internal.h"
#include <tavd_nv/tp_nvram_parse.h>

using namespace tavd_nv;

namespace {

// Takes the FXT lock when the manager has created it (after start-up); a no-op before.
class FxtLock {
 public:
  // The handle test comes first, so a negative handle is never passed to the OS. held_ records
  // whether the get succeeded, which lets the destructor put only a mutex that was really taken.
  FxtLock() : held_(g_fxt_mutex >= 0 && tp_os_mutex_get(g_fxt_mutex, TP_OS_WAIT_FOREVER) == 0) {}
  ~FxtLock() {
    if (held_) tp_os_mutex_put(g_fxt_mutex);
  }
  FxtLock(const FxtLock&) = delete;
  FxtLock& operator=(const FxtLock&) = delete;

 private:
  bool held_;
};

// Returns -1 only when the file cannot be opened, and then leaves record and sound unwritten.
// Damaged content still returns 0 and is reported through sound, so callers must test both.
int32_t read_check_file(const char* mode, tp_nvram_fxt_check_st* record, bool* sound) {
  tp_file_st* f = tp_fopen(nv_path(NVRAM_FXT_CHECK_FILE).c_str(), mode);
  if (f == nullptr) return -1;
  uint8_t bytes[NVRAM_CHECK_REC_SIZE] = {};
  const uint32_t got = tp_fread(bytes, 1, sizeof(bytes), f);
  tp_fclose(f);
  // A short record decodes its zero-filled rest and counts as unsound.
  *sound = tp_nvram_fxt_check_decode(bytes, record) == 0 && got == sizeof(bytes);
  return 0;
}

// Uses start and length of the record as input and writes only its checksum. It takes no lock
// itself: the extern "C" entry points hold FxtLock around it. An already open g_fxt_file is
// shared, which moves its file position; otherwise a private handle is opened and closed here.
int32_t checksum_locked(tp_nvram_fxt_check_st* record) {
  if (record == nullptr) return -1;
  tp_file_st* own = nullptr;
  tp_file_st* f = g_fxt_file;
  if (f == nullptr) {
    own = tp_fopen(nv_path(NVRAM_FXT_FILE).c_str(), "r+b");
    if (own == nullptr) return -1;
    f = own;
  }
  auto* buffer = static_cast<uint8_t*>(nv_alloc(kCrcChunk));
  if (buffer == nullptr) {
    if (own != nullptr) tp_fclose(own);
    return -1;
  }
  uint64_t length = 0;
  int32_t rc = 0;
  // Start and length both zero select the whole file, and a failed length query counts as zero
  // bytes. With start 100 and length 200, bytes 100 to 299 are summed instead.
  if (record->start == 0 && record->length == 0) {
    const int32_t len = tp_flength(f);
    length = len > 0 ? static_cast<uint64_t>(len) : 0;
    rc = tp_fseek(f, 0, SEEK_SET);
  } else if (record->start > INT32_MAX) {
    // The seek offset is signed, so a larger start would turn negative in the cast below.
    rc = -1;
  } else {
    length = record->length;
    rc = tp_fseek(f, static_cast<int32_t>(record->start), SEEK_SET);
  }
  if (rc == 0) {
    record->checksum = chunked_crc(buffer, length, [f](uint8_t* b, uint32_t want) {
      return tp_fread(b, 1, want, f);
    });
  }
  nv_free(buffer);
  if (own != nullptr) tp_fclose(own);
  return rc;
}

// Closes the shared handle while the OS library restores the files, then reopens it, so any copy
// of the old g_fxt_file pointer is stale afterwards. Both files are attempted even if the first
// fails, and either failure gives -1.
int32_t recover_all_locked() {
  const bool was_open = g_fxt_file != nullptr;
  if (was_open) {
    tp_fclose(g_fxt_file);
    g_fxt_file = nullptr;
  }
  const int32_t image_rc = tp_os_fxt_file_recover(nv_path(NVRAM_FXT_FILE).c_str());
  const int32_t check_rc = tp_os_fxt_file_recover(nv_path(NVRAM_FXT_CHECK_FILE).c_str());
  if (image_rc == -1 || check_rc == -1) NV_ERR("[NV][FLOW]ERR: recover all fail\n");
  if (was_open) {
    g_fxt_file = tp_fopen(nv_path(NVRAM_FXT_FILE).c_str(), "r+b");
    if (g_fxt_file == nullptr) {
      NV_ERR("[NV][FLOW]ERR:tp_nvram_fxt_recover_all: open fxt data fail!\n");
      return -1;
    }
  }
  return (image_rc == -1 || check_rc == -1) ? -1 : 0;
}

// Reads exactly length bytes at offset; false on a short read.
bool read_at(tp_file_st* f, uint32_t offset, uint8_t* buffer, uint32_t length) {
  // An empty range succeeds without touching the file. Otherwise the range is read as one item, so
  // a partial read yields 0 items and not 1.
  if (length == 0) return true;
  return offset <= INT32_MAX && tp_fseek(f, static_cast<int32_t>(offset), SEEK_SET) == 0 &&
         tp_fread(buffer, length, 1, f) == 1;
}

// Success means only that the stream accepted the block; check_locked flushes once after both
// writes.
bool write_at(tp_file_st* f, uint32_t offset, const uint8_t* buffer, uint32_t length) {
  if (length == 0) return true;
  return offset <= INT32_MAX && tp_fseek(f, static_cast<int32_t>(offset), SEEK_SET) == 0 &&
         tp_fwrite(buffer, length, 1, f) == 1;
}

// Restores the check record first, because its region decides how much of the image is replaced. A
// handle that was closed on entry is not left open on return.
int32_t check_locked() {
  if (tp_os_fxt_file_recover(nv_path(NVRAM_FXT_CHECK_FILE).c_str()) == -1) {
    NV_ERR("[NV][FLOW]ERR: recover check sum fail\n");
    return -1;
  }
  tp_nvram_fxt_check_st record{};
  bool sound = false;
  if (read_check_file("r+", &record, &sound) != 0) {
    NV_ERR("[NV][FLOW]ERR: open check sum file fail\n");
    return -1;
  }
  if (record.start == 0 && record.length == 0) {
    NV_FLOW("[NV][FLOW]INFO: back up all FXT file\n");
    return recover_all_locked();
  }
  if (!sound) {
    NV_ERR("[NV][FLOW]ERR: check record region {%u,%u,%u} is invalid, recover fxt data whole!\n",
           record.start, record.length, record.file_length);
    return recover_all_locked();
  }

  const bool was_open = g_fxt_file != nullptr;
  if (was_open) tp_fclose(g_fxt_file);
  // The image is opened through the global and not a local, because recover_all_locked closes and
  // reopens that handle around the restore.
  g_fxt_file = tp_fopen(nv_path(NVRAM_FXT_FILE).c_str(), "r+b");
  if (g_fxt_file == nullptr) {
    NV_ERR("[NV][FLOW]ERR: open fxt data fail!\n");
    return -1;
  }
  const int32_t current = tp_flength(g_fxt_file);
  tp_nvram_fxt_plan_st plan{};
  // A failed length query is passed as the largest uint32_t, a value no successful tp_flength
  // result can produce.
  tp_nvram_fxt_plan(&record, current < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(current), &plan);

  int32_t rc = -1;
  uint8_t* head = nullptr;
  uint8_t* tail = nullptr;
  if (plan.whole) {
    NV_FLOW("[NV][FLOW]INFO: current file length is not equal to original length, fxt data "
            "damaged!\n");
    rc = recover_all_locked();
  } else {
    // With head_len 100, tail_off 300 and tail_len 50, bytes 0 to 99 and 300 to 349 keep their
    // current content, while bytes 100 to 299 come from the backup.
    head = static_cast<uint8_t*>(nv_alloc(plan.head_len));
    tail = static_cast<uint8_t*>(nv_alloc(plan.tail_len));
    if (head == nullptr || tail == nullptr) {
      NV_ERR("[NV][FLOW]ERR: malloc space fail\n");
    } else {
      // An empty part still has one byte cleared, so nv_alloc(0) must return at least one writable
      // byte.
      memset(head, 0, plan.head_len == 0 ? 1 : plan.head_len);
      memset(tail, 0, plan.tail_len == 0 ? 1 : plan.tail_len);
      NV_FLOW("[NV][FLOW]INFO: head and end existed now, recover fxt data both!\n");
      // Both parts must be read before the restore, which replaces the content they are taken
      // from.
      const bool kept = read_at(g_fxt_file, 0, head, plan.head_len) &&
                        read_at(g_fxt_file, plan.tail_off, tail, plan.tail_len);
      rc = recover_all_locked();
      if (rc == 0 && kept && g_fxt_file != nullptr) {
        // The backup is in place; put the current head and tail back over it.
        if (!write_at(g_fxt_file, 0, head, plan.head_len) ||
            !write_at(g_fxt_file, plan.tail_off, tail, plan.tail_len) ||
            tp_fflush(g_fxt_file) != 0) {
          NV_ERR("[NV][FLOW]ERR: write back fxt head and end fail!\n");
          rc = -1;
        }
      } else if (rc == 0 && !kept) {
        // The current head or tail could not be read: the image stays the backup's whole.
        NV_ERR("[NV][FLOW]ERR: read fxt head and end fail, fxt data recovered whole!\n");
      }
    }
  }
  // Both pointers are still null when the whole image was restored, so nv_free has to accept null.
  nv_free(head);
  nv_free(tail);
  if (!was_open && g_fxt_file != nullptr) {
    tp_fclose(g_fxt_file);
    g_fxt_file = nullptr;
  } else if (was_open && g_fxt_file == nullptr) {
    // Second attempt at reopening after a restore that lost the handle; rc stays -1 even if this
    // one succeeds.
    g_fxt_file = tp_fopen(nv_path(NVRAM_FXT_FILE).c_str(), "r+b");
    if (g_fxt_file == nullptr) rc = -1;
  }
  return rc;
}

}  // namespace

extern "C" {

int32_t tp_nvram_fxt_checksum(tp_nvram_fxt_check_st* record) {
  FxtLock lock;
  return checksum_locked(record);
}

int32_t tp_nvram_fxt_check(void) {
  FxtLock lock;
  return check_locked();
}

int32_t tp_nvram_fxt_recover_all(void) {
  FxtLock lock;
  return recover_all_locked();
}

// Takes no lock itself, since each call it makes to the entry points above takes its own. Nothing
// is checked without a record file, and results of the restores are not passed on.
void tp_nvram_fxt_startup_check(void) {
  if (tp_fexist(nv_path(NVRAM_FXT_CHECK_FILE).c_str()) != 0) return;
  tp_nvram_fxt_check_st stored{};
  bool sound = false;
  if (read_check_file("r", &stored, &sound) != 0) return;
  NV_FLOW("[NV][FLOW]: NVRAM fxt back file:ori_checksum={%d,%d,%d,%d,%d}.\n",
          static_cast<int32_t>(stored.checksum), static_cast<int32_t>(stored.file_length),
          static_cast<int32_t>(stored.length), static_cast<int32_t>(stored.start),
          static_cast<int32_t>(stored.reserved));
  if (!sound) {
    // A damaged record cannot vouch for the image: restore record and image from the backups.
    NV_ERR("[NV][FLOW]ERR: check record is invalid!\n");
    tp_nvram_fxt_check();
    return;
  }
  if (tp_fexist(nv_path(NVRAM_FXT_FILE).c_str()) != 0) {
    // A known-good image existed: take it back from the backups rather than let start-up
    // create a blank one in its place.
    NV_ERR("[NV][FLOW]ERR: fxt data missing, recover fxt data whole!\n");
    tp_nvram_fxt_recover_all();
    return;
  }
  // Only the region is copied, so file_length and reserved show as zero in the log line below.
  tp_nvram_fxt_check_st current{};
  current.start = stored.start;
  current.length = stored.length;
  const int32_t rc = tp_nvram_fxt_checksum(&current);
  NV_FLOW("[NV][FLOW]: NVRAM fxt back file:cur_checksum={%d,%d,%d,%d,%d}.\n",
          static_cast<int32_t>(current.checksum), static_cast<int32_t>(current.file_length),
          static_cast<int32_t>(current.length), static_cast<int32_t>(current.start),
          static_cast<int32_t>(current.reserved));
  // A restore needs a completed checksum that differs. For a stored region of start 100 and length
  // 200, a change at byte 50 goes unnoticed here.
  if (rc == 0 && current.checksum != stored.checksum) tp_nvram_fxt_check();
}

}  // extern "C"
