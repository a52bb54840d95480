// NV manager: the NV data files, the flat NV address space with its windows and locks, the
// user-data space, the MA RAM copy with its writer thread, and the modem NV cache mirror.
#include <android/log.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <tav/tav_mdm.h>
#include <tavd_nv/tp_nvram_parse.h>
#include <tavd_nv/tp_nvram_test.h>

#include "nv_internal.h"

namespace tavd_nv {

// Serves reads and writes by resolving an address to a window and an offset, then going to that
// window's file under its own lock or, for MA, to a RAM copy. An MA write changes the RAM copy and
// the cache, queues a record and returns; the writer thread stores queued records in bursts, syncs
// once and publishes sequence numbers that flush, backup and close wait on. Start-up opens the
// files in order of dependency, applies patches and the swap to the MA file, and only then loads
// the RAM copy and the cache.
tp_file_st* g_fxt_file = nullptr;
int32_t g_fxt_mutex = -1;

}  // namespace tavd_nv

using namespace tavd_nv;

namespace {

constexpr uint32_t kFxtEnd = NVRAM_FXT_BASE + NVRAM_FXT_WIDTH;
constexpr uint32_t kBaWidthEnd = NVRAM_BA_BASE + NVRAM_BA_WIDTH;
constexpr uint32_t kSimSectionLen = 868;
constexpr uint32_t kHlsLen = 76800;
constexpr uint32_t kCmpBlock = 4096;
constexpr uint32_t kWriterPriorityEntry = 44;
constexpr uint32_t kWriterStack = 4096;
constexpr const char* kSwapProperty = "sys.kt.swap.nvram.standby";
constexpr const char* kTraceProperty = "persist.sys.poweron.trace_log";

static_assert(TAV_NV_CACHE_SIZE >= NVRAM_FXT_SIZE + 2 * NVRAM_DA_MAX_LEN + TAV_NV_USER_DATA_SIZE,
              "the NV cache must hold FXT, DA, MA and the user data for any DA length");
static_assert(sizeof(tp_nvram_patch_rec_st) == NVRAM_PATCH_REC_SIZE, "patch record is stored");
static_assert(sizeof(tp_nvram_fxt_check_st) == NVRAM_CHECK_REC_SIZE, "check record is stored");

// ---- Test settings ---------------------------------------------------------------------------
tp_nvram_prop_get_fn g_prop_get = nullptr;
tp_nvram_prop_set_fn g_prop_set = nullptr;
uint8_t* g_test_cache = nullptr;
uint32_t g_test_cache_size = 0;
uint32_t g_test_user_size = 0;
std::mutex& g_hold_mu = *new std::mutex;
std::condition_variable& g_hold_cv = *new std::condition_variable;
bool g_hold = false;

// ---- Manager state -----------------------------------------------------------------------------
struct Manager {
  // Set to 1 in the middle of start-up, before the locks, queue and thread exist, because
  // delete_locked does nothing while it is 0 and a later failure has to be unwound through it.
  std::atomic<uint32_t> initialised{0};
  tp_file_st* da = nullptr;
  tp_file_st* ma = nullptr;
  tp_file_st* ba = nullptr;
  tp_file_st* user = nullptr;
  tp_file_st* log = nullptr;
  // Usable length of the DA file in bytes, at most 0xA0000; it also bounds the DA, MA and BA
  // windows, the RAM copy and the backup. It keeps its last value after close.
  std::atomic<uint32_t> da_len{0};
  // Holds da_len bytes, guarded by flush_mutex. MA reads through tp_nvram_read and
  // tp_nvram_read_data come from here, so they see a write before the writer thread has stored it.
  uint8_t* ma_ram = nullptr;
  int32_t flush_mutex = -1;
  int32_t user_mutex = -1;
  int32_t ba_mutex = -1;
  int32_t da_mutex = -1;
  int32_t queue = -1;
  int32_t thread = -1;
  uint8_t status[NVRAM_STATUS_REC_SIZE] = {};
  // Stays set after close, so tp_nvram_cache_read goes on answering from the mapping; get_cache
  // clears it when the sizes do not fit.
  std::atomic<uint8_t*> cache{nullptr};
  uint32_t cache_size = 0;
  std::atomic<uint32_t> user_size{0};
};
Manager g;

// Operations hold it shared; start-up and close hold it exclusively, so nothing is closed or
// freed under a running operation. The process-wide locks are never destroyed: the daemon
// exits with the writer thread still running.
std::shared_mutex& g_life = *new std::shared_mutex;
// Taken before g_life by start-up, close and the swap, which keeps them from overlapping each
// other; new code has to keep that order.
std::mutex& g_admin = *new std::mutex;
// Position of the MA file handle (writer thread, backup, cache fill, swap).
std::mutex& g_ma_file_mu = *new std::mutex;

// Writer progress.
std::mutex& g_progress_mu = *new std::mutex;
std::condition_variable& g_progress_cv = *new std::condition_variable;
uint64_t g_queued_seq = 0;  // under nvram_flush_mutex (read under g_progress_mu too)
std::atomic<uint64_t> g_queued_pub{0};
// Last change the writer has finished with, stored or not, which lets waiters end after a failure
// too.
std::atomic<uint64_t> g_done_seq{0};
// Last change known to be on disk; it stops advancing after a failure, because later changes must
// not hide the lost one.
std::atomic<uint64_t> g_persisted_seq{0};
// Sticky until the next start-up: after one failed write or sync, tp_nvram_ma_flush_wait returns
// -1 even for changes stored since.
std::atomic<bool> g_write_failed{false};

int prop_get(const char* key, char* value, const char* def) {
  return g_prop_get != nullptr ? g_prop_get(key, value, def) : property_get(key, value, def);
}
int prop_set(const char* key, const char* value) {
  return g_prop_set != nullptr ? g_prop_set(key, value) : property_set(key, value);
}

// RAII for the OS library's mutexes; id -1 (not created) is a no-op.
class OsLock {
 public:
  explicit OsLock(int32_t id) : id_(id), held_(id >= 0 && tp_os_mutex_get(id, TP_OS_WAIT_FOREVER) == 0) {}
  ~OsLock() {
    if (held_) tp_os_mutex_put(id_);
  }
  bool ok() const { return id_ < 0 || held_; }
  OsLock(const OsLock&) = delete;
  OsLock& operator=(const OsLock&) = delete;

 private:
  int32_t id_;
  bool held_;
};

// Owns one nv_alloc block for a scope, so early returns free it. p is NULL when the allocation
// fails and has to be tested before use.
struct Buffer {
  explicit Buffer(size_t n) : p(static_cast<uint8_t*>(nv_alloc(n))) {}
  ~Buffer() { nv_free(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* p;
};

void close_handle(tp_file_st*& h) {
  if (h != nullptr) tp_fclose(h);
  h = nullptr;
}

bool reopen(tp_file_st*& h, const char* board_path, const char* mode) {
  close_handle(h);
  h = tp_fopen(nv_path(board_path).c_str(), mode);
  return h != nullptr;
}

// tp_fseek takes a signed 32-bit offset, hence the upper bound. A NULL handle fails here, which
// lets read_block and write_block be called on a store that is not open.
bool seek_to(tp_file_st* f, uint32_t offset) {
  return f != nullptr && offset <= INT32_MAX && tp_fseek(f, static_cast<int32_t>(offset), SEEK_SET) == 0;
}

bool read_block(tp_file_st* f, uint32_t offset, void* buffer, uint32_t length) {
  return seek_to(f, offset) && tp_fread(buffer, length, 1, f) == 1;
}

bool write_block(tp_file_st* f, uint32_t offset, const void* buffer, uint32_t length) {
  return seek_to(f, offset) && tp_fwrite(buffer, length, 1, f) == 1;
}

// Syncs the directory entry, without which a rename, creation or deletion may be lost in a power
// cut although the file's own data was synced. "/a/b.bin" gives "/a", "/b.bin" gives "/" and
// "b.bin" gives ".". Best effort: a folder that cannot be opened is ignored.
void sync_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Makes the file at board_path hold src[0, len) followed by whatever it held beyond len,
// crash-safe (temporary + rename); *handle (may be NULL) is replaced by a handle on the new
// file. Nothing is written when the file already holds src at its start. -> 0 or -1.
int32_t overlay_replace(const char* board_path, tp_file_st** handle, const uint8_t* src,
                        uint32_t len) {
  // A NULL handle counts as an empty file. With 100 bytes on disk and len 60, total is 100 and
  // bytes 60 to 99 are carried over; with 40 on disk, total is 60 and the file grows.
  const int32_t cur = *handle != nullptr ? tp_flength(*handle) : 0;
  if (cur < 0) return -1;
  const uint32_t cur_len = static_cast<uint32_t>(cur);
  const uint32_t total = cur_len > len ? cur_len : len;
  Buffer image(total);
  if (image.p == nullptr) {
    NV_ERR("[NV][FLOW]: read_buf_ptr is NULL!\n");
    return -1;
  }
  if (cur_len > 0 && !read_block(*handle, 0, image.p, cur_len)) return -1;
  // Equal content leaves file and handle as they are and spares a rewrite; a file shorter than len
  // is never taken as equal.
  if (cur_len >= len && (len == 0 || memcmp(image.p, src, len) == 0)) return 0;
  if (len > 0) memcpy(image.p, src, len);
  tp_file_st* f = nv_replace_file(nv_path(board_path), image.p, total);
  if (f == nullptr) return -1;
  // After the rename the old handle still refers to the replaced file, so it has to give way to f,
  // or later writes would go to a file no longer reachable by name.
  close_handle(*handle);
  *handle = f;
  return 0;
}

// ---- Address resolution ------------------------------------------------------------------------
enum class Win { kFxt, kDa, kMa, kBa, kUser };
enum class Kind { kWord, kByte, kBlock };

struct Target {
  Win win;
  uint32_t offset;  // in the backing store
};

// For DA, MA and BA, end is the window's base plus da_len, so a short DA file shrinks all three.
// With da_len 0x1000 the DA window ends at 0x81000: a word at 0x80FFC passes, one at 0x80FFD
// fails. The sums are 64-bit, so a length near 0xFFFFFFFF cannot wrap round to a small end.
bool window_ok(uint64_t addr, uint64_t len, Kind kind, uint64_t end, uint64_t da_len) {
  switch (kind) {
    case Kind::kWord: return addr + 4 <= end;
    case Kind::kByte: return addr + 1 <= end;
    case Kind::kBlock: return len <= da_len && addr + len <= end;
  }
  return false;
}

// Picks the window by the address alone and then tests that the whole access ends inside it, so a
// word at 0x7FFFE is refused although DA starts at 0x80000. The target may be filled in even when
// -1 is returned, so use it only on success.
int32_t resolve(uint32_t as, uint32_t address, uint32_t length, Kind kind, Target* t) {
  const uint64_t a = address;
  const uint64_t l = length;
  if (as == NVRAM_EXTERNAL_SELECT) {
    NV_ERR("[NV][FLOW]: NVRAM_EXTERNAL_SELECT is not supported!\n");
    return -1;
  }
  if (as == NVRAM_USER_DATA_SELECT) {
    const uint64_t size = g.user_size.load();
    bool ok = a < size;
    if (ok && kind == Kind::kWord) ok = a + 4 <= size;
    if (ok && kind == Kind::kBlock) ok = l <= size && a + l <= size;
    if (!ok) {
      NV_ERR("[NV][FLOW]: Unknown as!\n");
      return -1;
    }
    *t = Target{Win::kUser, address};
    return 0;
  }
  if (as != NVRAM_INTERNAL_SELECT) {
    NV_ERR("[NV][FLOW]: Unknown as!\n");
    return -1;
  }
  const uint64_t dl = g.da_len.load();
  bool ok = false;
  if (a < kFxtEnd) {
    switch (kind) {
      case Kind::kWord: ok = a <= kFxtEnd - 4; break;
      case Kind::kByte: ok = true; break;
      case Kind::kBlock: ok = l <= NVRAM_FXT_WIDTH && a + l <= kFxtEnd; break;
    }
    *t = Target{Win::kFxt, address};
  } else if (a < NVRAM_DA_BASE + NVRAM_DA_WIDTH) {
    ok = window_ok(a, l, kind, NVRAM_DA_BASE + dl, dl);
    *t = Target{Win::kDa, address - NVRAM_DA_BASE};
  } else if (a < NVRAM_MA_BASE + NVRAM_MA_WIDTH) {
    // An MA address that fails the MA tests is tried against BA next, where it fails too.
    ok = window_ok(a, l, kind, NVRAM_MA_BASE + dl, dl);
    *t = Target{Win::kMa, address - NVRAM_MA_BASE};
  } else if (a < kBaWidthEnd) {
    ok = window_ok(a, l, kind, NVRAM_BA_BASE + dl, dl);
    *t = Target{Win::kBa, address - NVRAM_BA_BASE};
  }
  if (!ok) {
    NV_ERR("[NV][FLOW]: offset is invalid!\n");
    return -1;
  }
  return 0;
}

bool check_initialised() {
  if (g.initialised.load() != 1) {
    NV_ERR("[NV][FLOW]: NVRAM manager has not been initializd.\n");
    return false;
  }
  return true;
}

// ---- Store access --------------------------------------------------------------------------------
struct Store {
  tp_file_st* file;
  int32_t mutex;
  bool mirrored;  // also stored into the modem NV cache at the NV address
};

Store store_of(Win w) {
  switch (w) {
    case Win::kFxt: return Store{g_fxt_file, g_fxt_mutex, true};
    case Win::kDa: return Store{g.da, g.da_mutex, true};
    case Win::kBa: return Store{g.ba, g.ba_mutex, false};
    case Win::kUser: return Store{g.user, g.user_mutex, false};
    case Win::kMa: break;
  }
  return Store{nullptr, -1, false};
}

int32_t file_read(const Target& t, void* buffer, uint32_t length) {
  OsLock lock(store_of(t.win).mutex);
  // The handle has to be looked up again once the lock is held: a backup may replace the BA handle
  // while this thread waits, and the one from the first call would then be closed.
  const Store s = store_of(t.win);
  if (!lock.ok() || !read_block(s.file, t.offset, buffer, length)) {
    NV_ERR("[NV][FLOW]: File read error!\n");
    return -1;
  }
  return 0;
}

// Writes and synchronises the block; only then mirrors it into the cache.
int32_t file_write(const Target& t, uint32_t address, const void* data, uint32_t length) {
  OsLock lock(store_of(t.win).mutex);
  const Store s = store_of(t.win);
  if (!lock.ok() || !write_block(s.file, t.offset, data, length) || tp_fflush(s.file) != 0) {
    NV_ERR("[NV][FLOW]: File write error!\n");
    return -1;
  }
  uint8_t* cache = g.cache.load();
  if (s.mirrored && cache != nullptr) memcpy(cache + address, data, length);
  return 0;
}

int32_t ma_read(const Target& t, void* buffer, uint32_t length) {
  if (length == 0) {
    NV_ERR("[NV][FLOW]: MA read length is 0!\n");
    return -1;
  }
  OsLock lock(g.flush_mutex);
  if (!lock.ok() || g.ma_ram == nullptr) return -1;
  memcpy(buffer, g.ma_ram + t.offset, length);
  return 0;
}

// RAM copy and cache first, change record queued for the writer thread; the record is made
// before anything changes, so an allocation failure changes nothing.
int32_t ma_write(const Target& t, uint32_t address, const void* data, uint32_t length) {
  if (length == 0) return -1;
  auto* rec = static_cast<tp_nvram_ma_change_st*>(nv_alloc(sizeof(tp_nvram_ma_change_st)));
  auto* copy = static_cast<uint8_t*>(nv_alloc(length));
  uint8_t small_undo[64];
  uint8_t* undo = length <= sizeof(small_undo) ? small_undo : static_cast<uint8_t*>(nv_alloc(length));
  if (rec == nullptr || copy == nullptr || undo == nullptr) {
    NV_ERR("[NV][FLOW]: MA change record alloc error!\n");
    nv_free(rec);
    nv_free(copy);
    if (undo != small_undo) nv_free(undo);
    return -1;
  }
  memcpy(copy, data, length);
  rec->data = copy;
  rec->offset = t.offset;
  rec->length = length;
  int32_t rc = -1;
  {
    // The send below may block under this lock while the queue is full. That does not deadlock,
    // because the writer thread empties the queue without taking flush_mutex; code added to the
    // writer has to keep to that.
    OsLock lock(g.flush_mutex);
    uint8_t* cache = g.cache.load();
    if (lock.ok() && g.ma_ram != nullptr) {
      memcpy(undo, g.ma_ram + t.offset, length);
      memcpy(g.ma_ram + t.offset, data, length);
      if (cache != nullptr) memcpy(cache + address, data, length);
      const uint64_t seq = ++g_queued_seq;
      rec->seq = seq;
      // Posted under the lock, so the file sees the changes in the RAM copy's order. From
      // here on the record belongs to the writer thread.
      if (tp_os_queue_send(g.queue, &rec, TP_OS_WAIT_FOREVER) == 0) {
        g_queued_pub.store(seq);
        rc = 0;
      } else {
        // The record was refused: the number, the RAM copy and the cache go back to their former
        // state within the same lock, so no reader of the RAM copy sees the failed write.
        --g_queued_seq;
        memcpy(g.ma_ram + t.offset, undo, length);
        if (cache != nullptr) memcpy(cache + address, undo, length);
        NV_ERR("[NV][FLOW]: NV_Q send error!\n");
      }
    }
  }
  if (undo != small_undo) nv_free(undo);
  if (rc != 0) {
    nv_free(copy);
    nv_free(rec);
  }
  return rc;
}

// Common path of the word and block reads. It tests the running manager, then the address, then
// the buffer, so a bad address is reported even when the buffer is NULL too.
int32_t do_read(uint32_t as, uint32_t address, void* buffer, uint32_t length, Kind kind) {
  if (!check_initialised()) return -1;
  Target t{};
  if (resolve(as, address, length, kind, &t) != 0) return -1;
  if (buffer == nullptr) {
    NV_ERR("[NV][FLOW]: buffer is NULL!\n");
    return -1;
  }
  return t.win == Win::kMa ? ma_read(t, buffer, length) : file_read(t, buffer, length);
}

int32_t do_write(uint32_t as, uint32_t address, const void* data, uint32_t length, Kind kind) {
  if (!check_initialised()) return -1;
  Target t{};
  if (resolve(as, address, length, kind, &t) != 0) return -1;
  if (data == nullptr) {
    NV_ERR("[NV][FLOW]: buffer is NULL!\n");
    return -1;
  }
  return t.win == Win::kMa ? ma_write(t, address, data, length) : file_write(t, address, data, length);
}

// ---- Writer thread ------------------------------------------------------------------------------
void writer_wait_if_held() {
  std::unique_lock<std::mutex> lk(g_hold_mu);
  while (g_hold && !tp_os_thread_stop_requested()) {
    g_hold_cv.wait_for(lk, std::chrono::milliseconds(50));
  }
}

// Writes changes recs[0, count) to the MA file in queue order, without syncing. Changes that
// follow each other in the file (the next one starts where the last one ended) go out as one
// write; a change written again or out of order starts a new write, so the file sees the
// queue's order. Each word is written in place, whole, so a crash leaves every word old or
// new. -> false when a write failed.
bool write_changes(tp_nvram_ma_change_st* const* recs, size_t count, std::vector<uint8_t>* run) {
  bool ok = true;
  std::lock_guard<std::mutex> lk(g_ma_file_mu);
  uint32_t run_offset = 0;
  run->clear();
  // Empties the run even after an error, so a failed write marks the burst as failed but does not
  // keep the later changes from the file.
  auto flush_run = [&] {
    if (run->empty()) return;
    if (!write_block(g.ma, run_offset, run->data(), static_cast<uint32_t>(run->size()))) {
      ok = false;
      NV_ERR("[NV][FLOW]: MA File write error! offset=0x%X,length=%u\n", run_offset,
             static_cast<unsigned>(run->size()));
    }
    run->clear();
  };
  for (size_t i = 0; i < count; ++i) {
    const tp_nvram_ma_change_st* rec = recs[i];
    if (rec->data == nullptr) {
      ok = false;
      NV_ERR("[NV][FLOW]: MA File write error! offset=0x%X,length=%u\n", rec->offset,
             rec->length);
      continue;
    }
    // Three 4-byte changes at 0x400, 0x404 and 0x404 show the rule: the second starts at 0x400 + 4
    // and joins the run, the third does not start at 0x408, so the first two go out as 8 bytes and
    // the third as its own write.
    if (run->empty() || static_cast<uint64_t>(run_offset) + run->size() != rec->offset) {
      flush_run();
      run_offset = rec->offset;
    }
    run->insert(run->end(), rec->data, rec->data + rec->length);
  }
  flush_run();
  return ok;
}

// Ends a burst whose changes are all written: one sync of the MA file, and only then are all
// of them reported persisted (a change counted as persisted is on the disk).
void finish_burst(tp_nvram_ma_change_st* const* recs, size_t count, bool ok) {
  if (count == 0) return;
  if (ok) {
    std::lock_guard<std::mutex> lk(g_ma_file_mu);
    if (tp_fflush(g.ma) != 0) {
      ok = false;
      NV_ERR("[NV][FLOW]: MA File sync error! %u changes not persisted\n",
             static_cast<unsigned>(count));
    }
  }
  const uint64_t last = recs[count - 1]->seq;
  if (!ok) {
    g_write_failed.store(true);
  } else if (!g_write_failed.load()) {
    // Skipped once an earlier burst has failed, or the number would claim changes that never
    // reached the disk.
    g_persisted_seq.store(last);
  }
  {
    std::lock_guard<std::mutex> lk(g_progress_mu);
    // Stored after g_persisted_seq, so a waiter released by this number already finds the matching
    // persisted one. Holding g_progress_mu closes the gap between a waiter's test and its sleep,
    // in which the notification would be lost.
    g_done_seq.store(last);
  }
  g_progress_cv.notify_all();
  for (size_t i = 0; i < count; ++i) {
    nv_free(recs[i]->data);
    nv_free(recs[i]);
  }
}

// Waits until the writer has taken every change queued so far.
void drain_queue() {
  // Changes queued after this snapshot are not waited for, so steady writers cannot hold the
  // caller up. Never call this with g_ma_file_mu held: the writer needs that mutex to finish a
  // burst, and the wait has no time limit.
  const uint64_t target = g_queued_pub.load();
  std::unique_lock<std::mutex> lk(g_progress_mu);
  g_progress_cv.wait(lk, [target] { return g_done_seq.load() >= target; });
}

// ---- Start-up helpers ----------------------------------------------------------------------------
int32_t create_fxt_image() {
  Buffer image(NVRAM_FXT_SIZE);
  if (image.p == nullptr) return -1;
  memset(image.p, 0xFF, NVRAM_FXT_SIZE);
  tp_file_st* f = nv_replace_file(nv_path(NVRAM_FXT_FILE), image.p, NVRAM_FXT_SIZE);
  if (f == nullptr) return -1;
  tp_fclose(f);
  return 0;
}

// An existing MA (tp_fexist gives 0) is only opened and keeps its settings; a missing one starts
// as a copy of DA's first da_len bytes. So g.da must be open and da_len set before this runs.
int32_t open_or_create_ma() {
  if (tp_fexist(nv_path(NVRAM_MA_FILE).c_str()) == 0) {
    if (reopen(g.ma, NVRAM_MA_FILE, "r+")) return 0;
    NV_ERR("[NV][FLOW]: MA File open error!\n");
    return -1;
  }
  const uint32_t da_len = g.da_len.load();
  Buffer buf(da_len);
  if (buf.p == nullptr) {
    NV_ERR("[NV][FLOW]: read_buf_ptr is NULL!\n");
    return -1;
  }
  if (da_len > 0 && !read_block(g.da, 0, buf.p, da_len)) {
    NV_ERR("[NV][FLOW]: DA File read error!\n");
    return -1;
  }
  close_handle(g.ma);
  g.ma = nv_replace_file(nv_path(NVRAM_MA_FILE), buf.p, da_len);
  if (g.ma == nullptr) {
    NV_ERR("[NV][FLOW]: MA File open error!\n");
    return -1;
  }
  return 0;
}

int32_t open_or_create_ba() {
  const std::string path = nv_path(NVRAM_BA_FILE);
  // A missing BA is created empty and left so: in the next backup its first block cannot be read,
  // which counts as a difference and makes the backup copy MA's da_len bytes.
  if (tp_fexist(path.c_str()) != 0) {
    if (tp_fcreate(path.c_str()) != 0 || !reopen(g.ba, NVRAM_BA_FILE, "r+")) {
      NV_ERR("[NV][FLOW]: BA File open error!\n");
      return -1;
    }
    sync_folder(path);
    return 0;
  }
  const uint32_t da_len = g.da_len.load();
  Buffer buf(da_len);
  if (buf.p == nullptr) {
    NV_ERR("[NV][FLOW]: read_buf_ptr is NULL!\n");
    return -1;
  }
  if (!reopen(g.ba, NVRAM_BA_FILE, "r+")) {
    NV_ERR("[NV][FLOW]: BA File open error!\n");
    return -1;
  }
  if (da_len > 0 && !read_block(g.da, 0, buf.p, da_len)) {
    NV_ERR("[NV][FLOW]: DA File read error!\n");
    return -1;
  }
  if (overlay_replace(NVRAM_BA_FILE, &g.ba, buf.p, da_len) != 0) {
    NV_ERR("[NV][FLOW]: BA File write error!\n");
    return -1;
  }
  return 0;
}

int32_t get_cache() {
  if (g_test_cache != nullptr) {
    g.cache_size = g_test_cache_size;
    g.user_size.store(g_test_user_size);
    g.cache.store(g_test_cache);
  } else {
    if (at_modem_get_nvram_cache_base_addr() != 0 || g_js_ram_modem_nvram_cache_base_addr == nullptr) {
      NV_ERR("[NV][FLOW]: at_modem_nvram_cache_base_addr ERROR!\n");
      return -1;
    }
    g.cache_size = TAV_NV_CACHE_SIZE;
    g.user_size.store(g_js_flash_nvram_data_size);
    g.cache.store(g_js_ram_modem_nvram_cache_base_addr);
  }
  // The first test keeps the subtraction in the second from going below zero, which would turn an
  // undersized cache into a huge allowance.
  if (g.cache_size < TAV_NV_CACHE_WINDOWS_SIZE ||
      g.user_size.load() > g.cache_size - TAV_NV_CACHE_WINDOWS_SIZE) {
    // The user data lies at 0x80000 + 2 x da_len, at most at 0x1C0000: it must fit behind that.
    NV_ERR("[NV][FLOW]: at_modem_nvram_cache_base_addr ERROR!\n");
    g.cache.store(nullptr);
    return -1;
  }
  return 0;
}

void write_status_and_close_log(uint8_t result) {
  g.status[0] = result;
  if (g.log == nullptr) return;
  tp_fwrite(g.status, sizeof(g.status), 1, g.log);
  tp_fflush(g.log);
  close_handle(g.log);
}

void stop_writer() {
  if (g.thread >= 0) tp_os_thread_delete(g.thread);
  g.thread = -1;
}

// Closes everything without a backup.
void close_all() {
  // The writer goes first because it uses the queue and g.ma. Records still waiting are not stored
  // any more, so a caller that needs them on disk drains the queue beforehand.
  stop_writer();
  {
    std::lock_guard<std::mutex> lk(g_ma_file_mu);
    close_handle(g_fxt_file);
    close_handle(g.ma);
    close_handle(g.da);
    close_handle(g.ba);
    close_handle(g.user);
  }
  if (g.queue >= 0) tp_os_queue_delete(g.queue);
  g.queue = -1;
  for (int32_t* id : {&g.flush_mutex, &g.user_mutex, &g_fxt_mutex, &g.ba_mutex, &g.da_mutex}) {
    if (*id >= 0) tp_os_mutex_delete(*id);
    *id = -1;
  }
  nv_free(g.ma_ram);
  g.ma_ram = nullptr;
  g.initialised.store(0);
}

int32_t backup_locked();

int32_t delete_locked() {
  NV_FLOW("[NV][FLOW]: Closing NVRAM manager.\n");
  NV_FLOW("[NV][API]: tp_nvram_delete( VOID )\n");
  if (g.initialised.load() == 0) return 0;
  // The backup compares and copies the MA file, not the RAM copy, so queued changes must reach the
  // file first. The wait can end although g_life is held exclusively, since the writer thread does
  // not take it.
  if (g.thread >= 0) drain_queue();
  // On failure nothing is closed and the manager goes on running, so the caller may try the close
  // again.
  if (backup_locked() == -1) {
    NV_ERR("[NV][FLOW]: Backup param setting error!\n");
    return -1;
  }
  close_all();
  return 0;
}

// Compares MA and BA block by block up to da_len, stopping at the first difference, and rewrites
// BA only if there is one. Callers drain the queue first when the writer runs. It takes
// g_ma_file_mu before ba_mutex; code that needs both has to nest them in this order.
int32_t backup_locked() {
  NV_FLOW("[NV][FLOW]: Backup parameter setting.\n");
  NV_FLOW("[NV][API]: tp_nvram_backup_param_setting( VOID )\n");
  Buffer cmp1(kCmpBlock);
  if (cmp1.p == nullptr) {
    NV_ERR("[NV][FLOW]: cmp_1_ptr is NULL!\n");
    return -1;
  }
  Buffer cmp2(kCmpBlock);
  if (cmp2.p == nullptr) {
    NV_ERR("[NV][FLOW]: cmp_2_ptr is NULL!\n");
    return -1;
  }
  std::lock_guard<std::mutex> ma_lk(g_ma_file_mu);
  OsLock ba_lock(g.ba_mutex);
  if ((g.ma == nullptr && !reopen(g.ma, NVRAM_MA_FILE, "r+")) ||
      (g.ba == nullptr && !reopen(g.ba, NVRAM_BA_FILE, "r+"))) {
    NV_ERR("[NV][FLOW]: File open error!\n");
    return -1;
  }
  const uint32_t da_len = g.da_len.load();
  bool differ = false;
  // Every block, the last partial one too.
  for (uint32_t off = 0; off < da_len && !differ; off += kCmpBlock) {
    // With da_len 10000 the blocks are 4096, 4096 and 1808 bytes. A block that cannot be read
    // counts as different; an unreadable MA then fails in the full read below instead of reaching
    // BA.
    const uint32_t n = da_len - off < kCmpBlock ? da_len - off : kCmpBlock;
    if (!read_block(g.ma, off, cmp1.p, n) || !read_block(g.ba, off, cmp2.p, n) ||
        memcmp(cmp1.p, cmp2.p, n) != 0) {
      NV_FLOW("[NV][FLOW]: MA != BA!\n");
      differ = true;
    }
  }
  if (!differ) return 0;
  NV_FLOW("[NV][FLOW]: Copy MA to BA.\n");
  Buffer buf(da_len);
  if (buf.p == nullptr) {
    NV_ERR("[NV][FLOW]: read_buf_ptr is NULL!\n");
    return -1;
  }
  if (da_len > 0 && !read_block(g.ma, 0, buf.p, da_len)) {
    NV_ERR("[NV][FLOW]: MA File read error!\n");
    return -1;
  }
  if (overlay_replace(NVRAM_BA_FILE, &g.ba, buf.p, da_len) != 0) {
    NV_ERR("[NV][FLOW]: BA File write error!\n");
    return -1;
  }
  return 0;
}

int32_t sync_shm_locked() {
  if (g_fxt_file == nullptr || g.da == nullptr || g.ma == nullptr || g.user == nullptr) return -1;
  uint8_t* cache = g.cache.load();
  if (cache == nullptr) return -1;
  {
    OsLock lock(g_fxt_mutex);
    if (!seek_to(g_fxt_file, 0) || tp_fread(cache, 1, NVRAM_FXT_SIZE, g_fxt_file) != NVRAM_FXT_SIZE) {
      NV_ERR("[NV][API]: tp_nvram_sync_shm_data tp_fread fp_fxt_ptr error\n");
    }
  }
  {
    OsLock lock(g.da_mutex);
    // Counted in single bytes because DA and MA may be shorter than 0xA0000; what the files do not
    // cover keeps its former cache content.
    if (seek_to(g.da, 0)) tp_fread(cache + NVRAM_DA_BASE, 1, NVRAM_DA_MAX_LEN, g.da);
  }
  {
    std::lock_guard<std::mutex> lk(g_ma_file_mu);
    if (seek_to(g.ma, 0)) tp_fread(cache + NVRAM_MA_BASE, 1, NVRAM_MA_WIDTH, g.ma);
  }
  return 0;
}

int32_t swap_locked();

// close_first tells whether initialised is already 1. Before that, opened handles stay in place
// and the next attempt closes them through reopen or close_handle; after it, locks, queue and
// thread have to be taken down too. Records result 1 in the status log if that is open.
int32_t init_fail(bool close_first) {
  if (close_first && delete_locked() != 0) {
    // Never leave a half-started manager marked as running.
    close_all();
  }
  write_status_and_close_log(1);
  return -1;
}

int32_t init_locked() {
  NV_FLOW("[NV][API]: tp_nvram_init( VOID )\n");
  if (g.initialised.load() == 1) {
    NV_FLOW("[NV][FLOW]: NVRAM manager has been initializd.\n");
    return 0;
  }
  g.initialised.store(0);
  if (get_cache() != 0) return -1;

  // 3. Status log.
  memset(g.status, 0, sizeof(g.status));
  close_handle(g.log);
  if (tp_fexist(nv_path(NVRAM_STATUS_LOG_FILE).c_str()) == 0) {
    g.log = tp_fopen(nv_path(NVRAM_STATUS_LOG_FILE).c_str(), "r+");
    NV_FLOW("[NV][API]: open nvram_log: %s \n", NVRAM_STATUS_LOG_FILE);
    if (g.log != nullptr) {
      tp_fread(g.status, 1, sizeof(g.status), g.log);
      g.status[1] = 0;
      g.status[2] = 0;
    }
  }

  // 4. Production-test image check.
  tp_nvram_fxt_startup_check();

  // 5-7. FXT and DA.
  if (tp_fexist(nv_path(NVRAM_FXT_FILE).c_str()) != 0 && create_fxt_image() != 0) {
    return init_fail(false);
  }
  if (!reopen(g_fxt_file, NVRAM_FXT_FILE, "r+")) {
    NV_ERR("[NV][FLOW]: FXT File open error!\n");
    return init_fail(false);
  }
  if (!reopen(g.da, NVRAM_DA_FILE, "r+")) {
    NV_ERR("[NV][FLOW]: DA File open error!\n");
    return init_fail(false);
  }
  // The length has to be known before MA, the patch records, BA and the RAM copy are handled, as
  // they are sized or checked by it.
  const int32_t da_file_len = tp_flength(g.da);
  if (da_file_len < 0) {
    NV_ERR("[NV][FLOW]: DA File open error!\n");
    return init_fail(false);
  }
  // Only the first 0xA0000 bytes of a longer DA file are addressed.
  g.da_len.store(static_cast<uint32_t>(da_file_len) > NVRAM_DA_MAX_LEN
                     ? NVRAM_DA_MAX_LEN
                     : static_cast<uint32_t>(da_file_len));

  // 8-10. MA, patch file, SIM-standby swap.
  if (open_or_create_ma() != 0) return init_fail(false);
  // The result is ignored, since -1 also means that there is no patch file. Patch and swap come
  // before the RAM copy and the cache are loaded, so both pick up the changed bytes.
  tp_nvram_apply_patch_file(g.ma);
  if (swap_locked() == -1) {
    NV_ERR("[NV][FLOW]: htp_nvram_data_exchange fail!\n");
    return init_fail(false);
  }

  // 11-12. BA and user data.
  if (open_or_create_ba() != 0) return init_fail(false);
  const std::string user_path = nv_path(NVRAM_USER_DATA_FILE);
  if ((tp_fexist(user_path.c_str()) != 0 && tp_fcreate(user_path.c_str()) != 0) ||
      !reopen(g.user, NVRAM_USER_DATA_FILE, "r+")) {
    NV_ERR("[NV][FLOW]: User Data File open error!\n");
    return init_fail(false);
  }

  // 13-17. Flag, locks, queue, writer thread, MA RAM copy.
  g.initialised.store(1);
  if (g_nvram_resume_init() == -1) {
    NV_ERR("[NV][FLOW]: Resume init error!\n");
    return init_fail(true);
  }
  struct {
    int32_t* id;
    const char* name;
    const char* error;
  } const locks[] = {
      {&g.flush_mutex, "nvram_flush_mutex", "[NV][FLOW]: Mutex create error!\n"},
      {&g.user_mutex, "nvram_user_data_mutex", "[NV][FLOW]: Mutex nvram_user_data_mutex create error!\n"},
      {&g_fxt_mutex, "nvram_fxt_mutex", "[NV][FLOW]: Mutex nvram_fxt_mutex create error!\n"},
      {&g.ba_mutex, "nvram_ba_mutex", "[NV][FLOW]: Mutex nvram_ba_mutex create error!\n"},
      {&g.da_mutex, "nvram_da_mutex", "[NV][FLOW]: Mutex nvram_da_mutex create error!\n"},
  };
  for (const auto& l : locks) {
    *l.id = tp_os_mutex_create(l.name, 0);
    if (*l.id < 0) {
      NV_ERR("%s", l.error);
      return init_fail(true);
    }
  }
  g.queue = tp_os_queue_create("NV_Q", sizeof(tp_nvram_ma_change_st*), NVRAM_QUEUE_DEPTH);
  if (g.queue < 0) {
    NV_ERR("[NV][FLOW]: Queue create error!\n");
    return init_fail(true);
  }
  {
    std::lock_guard<std::mutex> lk(g_progress_mu);
    // The counters restart before the thread does; left over from an earlier run, a high done
    // number would let waiters return before the new changes are stored.
    g_queued_seq = 0;
    g_queued_pub.store(0);
    g_done_seq.store(0);
    g_persisted_seq.store(0);
    g_write_failed.store(false);
  }
  // The queue id travels inside the pointer argument, so nothing has to stay alive for the thread.
  // It may run at once, before ma_ram is set, because it works on the MA file only.
  g.thread = tp_os_thread_create("thread_man_nvram", thread_man_nvram,
                                 g_pf_task_pri_tbl[kWriterPriorityEntry], kWriterStack,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(g.queue)));
  if (g.thread < 0) {
    NV_ERR("[NV][FLOW]: Thread create error!\n");
    return init_fail(true);
  }
  const uint32_t da_len = g.da_len.load();
  uint8_t* ram = static_cast<uint8_t*>(nv_alloc(da_len));
  if (ram == nullptr) {
    NV_ERR("[NV][FLOW]: g_nvram_buffer_ptr is NULL!\n");
    return init_fail(true);
  }
  // nv_alloc gives one byte for size 0, hence the 1. Zeroing first means that an MA file shorter
  // than da_len reads as zeros past its end.
  memset(ram, 0, da_len == 0 ? 1 : da_len);
  {
    std::lock_guard<std::mutex> lk(g_ma_file_mu);
    if (seek_to(g.ma, 0) && da_len > 0) tp_fread(ram, 1, da_len, g.ma);
  }
  {
    OsLock lock(g.flush_mutex);
    g.ma_ram = ram;
  }

  // 18-19. Status record, cache.
  write_status_and_close_log(0);
  sync_shm_locked();
  return 0;
}

int32_t swap_locked() {
  char value[PROPERTY_VALUE_MAX] = {};
  prop_get(kSwapProperty, value, "0");
  if (value[0] != '1') return 0;
  // Everything is read and allocated before anything is written; the file is replaced whole.
  Buffer hls1(kHlsLen);
  if (hls1.p == nullptr) {
    NV_ERR("[NV][FLOW]: hls1_data is NULL!\n");
    return -1;
  }
  Buffer hls2(kHlsLen);
  if (hls2.p == nullptr) {
    NV_ERR("[NV][FLOW]: hls2_data is NULL!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(g_ma_file_mu);
  const int32_t ma_len = g.ma != nullptr ? tp_flength(g.ma) : -1;
  // The last section exchanged ends at 0x1AC00 + 76800 = 0x2D800, so a shorter MA file is refused
  // before anything changes.
  constexpr uint32_t kNeeded = 0x1AC00 + kHlsLen;
  if (ma_len < 0 || static_cast<uint32_t>(ma_len) < kNeeded) {
    NV_ERR("[NV][FLOW]: MA File too short for the swap!\n");
    return -1;
  }
  Buffer image(static_cast<uint32_t>(ma_len));
  if (image.p == nullptr) {
    NV_ERR("[NV][FLOW]: read_buf_ptr is NULL!\n");
    return -1;
  }
  if (!read_block(g.ma, 0, image.p, static_cast<uint32_t>(ma_len))) {
    NV_ERR("[NV][FLOW]: MA File read error!\n");
    return -1;
  }
  auto exchange = [&](uint32_t a, uint32_t b, uint32_t n, uint8_t* tmp_a, uint8_t* tmp_b) {
    memcpy(tmp_a, image.p + a, n);
    memcpy(tmp_b, image.p + b, n);
    memcpy(image.p + a, tmp_b, n);
    memcpy(image.p + b, tmp_a, n);
  };
  // Each pair lies side by side without overlap: 0x800 + 868 = 0xB64, 0x40C + 12 = 0x418 and
  // 0x8000 + 76800 = 0x1AC00. The offsets are into the MA file, so 0x40C is phone 0's
  // configuration record at NV address 0x12040C.
  exchange(0x800, 0xB64, kSimSectionLen, hls1.p, hls2.p);
  exchange(0x40C, 0x418, NVRAM_PHONE_CFG_LEN, hls1.p, hls2.p);
  exchange(0x8000, 0x1AC00, kHlsLen, hls1.p, hls2.p);
  tp_file_st* f = nv_replace_file(nv_path(NVRAM_MA_FILE), image.p, static_cast<uint32_t>(ma_len));
  if (f == nullptr) {
    NV_ERR("[NV][FLOW]: MA File write error!\n");
    return -1;
  }
  close_handle(g.ma);
  g.ma = f;
  // Reset so that the next start does not exchange the sections again, which would undo the swap.
  // A failure here is only logged, as the file is already replaced.
  if (prop_set(kSwapProperty, "0") != 0) NV_ERR("[NV][FLOW]: set %s to 0 error!\n", kSwapProperty);
  return 0;
}

int32_t ma_patch_sink(void* ctx, uint32_t offset, const uint8_t* data, uint32_t length) {
  auto* ma = static_cast<tp_file_st*>(ctx);
  if (length == 0) return 0;
  return write_block(ma, offset, data, length) ? 0 : -1;
}

}  // namespace

namespace tavd_nv {

// The order carries the guarantee: data written and synced under the temporary name, then the
// rename, then the folder sync, so a crash leaves either the old file or the complete new one
// under path. The handle stays valid across the rename and belongs to the caller, who has to close
// it.
tp_file_st* nv_replace_file(const std::string& path, const uint8_t* data, size_t length) {
  const std::string tmp = path + ".tmp";
  tp_file_st* f = tp_fopen(tmp.c_str(), "w+");
  if (f == nullptr) return nullptr;
  const bool ok = (length == 0 || tp_fwrite(data, static_cast<uint32_t>(length), 1, f) == 1) &&
                  tp_fflush(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    tp_fclose(f);
    tp_fdelete(tmp.c_str());
    return nullptr;
  }
  sync_folder(path);
  return f;
}

}  // namespace tavd_nv

extern "C" {

// ---- Start-up and close ---------------------------------------------------------------------------
int32_t tp_nvram_init(void) {
  std::lock_guard<std::mutex> admin(g_admin);
  std::unique_lock<std::shared_mutex> life(g_life);
  return init_locked();
}

int32_t tp_nvram_delete(void) {
  std::lock_guard<std::mutex> admin(g_admin);
  std::unique_lock<std::shared_mutex> life(g_life);
  return delete_locked();
}

int32_t g_nvram_resume_init(void) {
  NV_FLOW("[NV][FUNC]: g_nvram_resume_init( VOID )\n");
  return 0;
}

int32_t tp_nvram_sync_shm_data(void) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return sync_shm_locked();
}

int32_t tp_nvram_backup_param_setting(void) {
  // Shared is enough: reads and writes may go on during the backup, and changes queued after the
  // drain may or may not be in BA.
  std::shared_lock<std::shared_mutex> life(g_life);
  if (g.thread >= 0) drain_queue();
  return backup_locked();
}

int32_t htp_nvram_data_exchange(void) {
  std::lock_guard<std::mutex> admin(g_admin);
  std::unique_lock<std::shared_mutex> life(g_life);
  // Only before the RAM copy and the cache are loaded from MA, or they would not see it.
  if (g.initialised.load() == 1) {
    NV_ERR("[NV][FLOW]: MA swap refused while the NVRAM manager runs!\n");
    return -1;
  }
  return swap_locked();
}

int32_t tp_nvram_apply_patch_file(tp_file_st* ma_file) {
  NV_FLOW("[NV][FLOW]: son recovery nvram section!\n");
  const std::string path = nv_path(NVRAM_PATCH_FILE);
  if (tp_fexist(path.c_str()) != 0) {
    NV_FLOW("[NV][FLOW]: nvram backup file not exist!\n");
    return -1;
  }
  tp_file_st* f = tp_fopen(path.c_str(), "r");
  if (f == nullptr || ma_file == nullptr) {
    NV_ERR("[NV][FLOW]: open nvram backup file error!\n");
    if (f != nullptr) tp_fclose(f);
    return -1;
  }
  const uint32_t da_len = g.da_len.load();
  uint8_t rec[NVRAM_PATCH_REC_SIZE];
  uint32_t failed = 0;
  // Complete records only; a trailing partial record is ignored.
  while (tp_fread(rec, 1, sizeof(rec), f) == sizeof(rec)) {
    // A write failure does not stop the loop, so the remaining records are still tried; unsound
    // records return 0 and do not keep the patch file from being deleted.
    if (nv_patch_apply_one(rec, da_len, ma_patch_sink, ma_file) < 0) failed++;
  }
  tp_fclose(f);
  // The patch file goes only once its records are on disk; until then a restart applies it
  // again (the records are idempotent).
  if (failed > 0 || tp_fflush(ma_file) != 0) {
    NV_ERR("[NV][FLOW]: MA File write error, nvram backup file kept!\n");
    return -1;
  }
  tp_fdelete(path.c_str());
  sync_folder(path);
  prop_set(kTraceProperty, "1");
  __android_log_print(ANDROID_LOG_DEBUG, "RIL_TAVD", "set persist.sys.poweron.trace_log to 1");
  usleep(50 * 1000);
  if (tp_fexist("/system/bin/sync") == 0) {
    if (system("/system/bin/sync") != 0) NV_ERR("[NV][FLOW]: /system/bin/sync error!\n");
  }
  return 0;
}

void thread_man_nvram(void* arg) {
  const auto queue = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
  tp_os_thread_signal_register();
  // A burst is at most what the queue holds.
  std::vector<tp_nvram_ma_change_st*> burst;
  burst.reserve(NVRAM_QUEUE_DEPTH);
  std::vector<uint8_t> run;
  for (;;) {
    tp_nvram_ma_change_st* rec = nullptr;
    if (tp_os_queue_receive(queue, &rec, TP_OS_WAIT_FOREVER) != 0) {
      if (tp_os_thread_stop_requested()) return;
      continue;
    }
    writer_wait_if_held();
    burst.clear();
    if (rec != nullptr) burst.push_back(rec);
    // Everything queued by the time the burst is written joins it, in queue order: changes
    // that arrive while the last ones are written are written too, and the one sync comes
    // when no more are waiting (or the burst holds a queue's worth).
    bool ok = true;
    size_t written = 0;
    // If A arrives while B and C are waiting, the first pass writes three changes. If D comes in
    // meanwhile, the next pass writes D, and a further pass finds nothing new and leaves. One sync
    // then covers all four.
    for (;;) {
      while (burst.size() < NVRAM_QUEUE_DEPTH &&
             tp_os_queue_receive(queue, &rec, TP_OS_NO_WAIT) == 0) {
        if (rec != nullptr) burst.push_back(rec);
      }
      if (written == burst.size()) break;
      // The call stands to the left of "&& ok" so that it runs even after an earlier failure in
      // the burst.
      ok = write_changes(burst.data() + written, burst.size() - written, &run) && ok;
      written = burst.size();
      // Without this limit, steady writers could put off the sync, and everyone waiting for it,
      // without end.
      if (burst.size() >= NVRAM_QUEUE_DEPTH) break;
    }
    finish_burst(burst.data(), burst.size(), ok);
  }
}

// ---- Reads and writes --------------------------------------------------------------------------------
int32_t tp_nvram_read(uint32_t address, uint32_t* value, uint32_t as) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return do_read(as, address, value, 4, Kind::kWord);
}

int32_t tp_nvram_read_data(void* buffer, uint32_t length, uint32_t address, uint32_t as) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return do_read(as, address, buffer, length, Kind::kBlock);
}

// Answers from the mapping without g_life, the file locks or a running manager; it needs only a
// cache found by an earlier start-up. BA addresses are refused, because the cache holds no copy of
// BA.
int32_t tp_nvram_cache_read(void* buffer, uint32_t length, uint32_t address, uint32_t as) {
  uint8_t* cache = g.cache.load();
  if (cache == nullptr || buffer == nullptr) {
    NV_ERR("[NV][FLOW]: NVRAM cache is not mapped!\n");
    return -1;
  }
  const uint64_t a = address;
  const uint64_t l = length;
  const uint64_t dl = g.da_len.load();
  if (as == NVRAM_EXTERNAL_SELECT) {
    NV_ERR("[NV][FLOW]: NVRAM_EXTERNAL_SELECT is not supported!\n");
    return -1;
  }
  if (as == NVRAM_INTERNAL_SELECT) {
    const uint64_t end = NVRAM_MA_BASE + dl;
    if (!(a < end && a + l <= end)) {
      NV_ERR("[NV][FLOW]: offset is invalid!\n");
      return -1;
    }
    memcpy(buffer, cache + address, length);
    return 0;
  }
  const uint64_t size = g.user_size.load();
  if (as != NVRAM_USER_DATA_SELECT || !(a < size && l <= size && a + l <= size)) {
    NV_ERR("[NV][FLOW]: Unknown as!\n");
    return -1;
  }
  // With da_len at its limit of 0xA0000 the user data starts at 0x80000 + 0x140000 = 0x1C0000,
  // right behind the MA window.
  memcpy(buffer, cache + NVRAM_DA_BASE + 2 * dl + a, length);
  return 0;
}

int32_t tp_nvram_write_byte(uint32_t address, uint8_t value, uint32_t as) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return do_write(as, address, &value, 1, Kind::kByte);
}

// For MA, 0 means that the change is visible and queued, not stored; call tp_nvram_ma_flush_wait
// when it has to survive a power cut. Writes to the other windows are synced before the call
// returns.
int32_t tp_nvram_write(uint32_t address, uint32_t value, uint32_t as) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return do_write(as, address, &value, 4, Kind::kWord);
}

int32_t tp_nvram_write_data(const void* buffer, uint32_t length, uint32_t address, uint32_t as) {
  std::shared_lock<std::shared_mutex> life(g_life);
  return do_write(as, address, buffer, length, Kind::kBlock);
}

uint64_t tp_nvram_ma_queued_seq(void) { return g_queued_pub.load(); }
uint64_t tp_nvram_ma_persisted_seq(void) { return g_persisted_seq.load(); }
uint32_t tp_nvram_da_len(void) { return g.da_len.load(); }

int32_t tp_nvram_ma_flush_wait(int32_t timeout_ms) {
  if (g.initialised.load() != 1) return -1;
  // Only changes queued before this point count. The wait ends on g_done_seq, which also moves
  // after a failed write, and the result then comes from the failure flag and g_persisted_seq;
  // waiting for g_persisted_seq itself would hang after a failure. A timeout of 0 tests once.
  const uint64_t target = g_queued_pub.load();
  std::unique_lock<std::mutex> lk(g_progress_mu);
  auto done = [target] { return g_done_seq.load() >= target; };
  if (timeout_ms < 0) {
    g_progress_cv.wait(lk, done);
  } else if (!g_progress_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), done)) {
    return -1;
  }
  return (g_write_failed.load() || g_persisted_seq.load() < target) ? -1 : 0;
}

// ---- Test settings ---------------------------------------------------------------------------------
void tp_nvram_test_set_props(tp_nvram_prop_get_fn get, tp_nvram_prop_set_fn set) {
  g_prop_get = get;
  g_prop_set = set;
}
void tp_nvram_test_set_cache(uint8_t* base, uint32_t size, uint32_t user_size) {
  // Takes effect at the next start-up, when get_cache reads the three values; a running manager
  // keeps its current cache.
  g_test_cache = base;
  g_test_cache_size = size;
  g_test_user_size = user_size;
}
void tp_nvram_test_hold_writer(int32_t hold) {
  {
    std::lock_guard<std::mutex> lk(g_hold_mu);
    g_hold = hold != 0;
  }
  g_hold_cv.notify_all();
}

}  // extern "C"
