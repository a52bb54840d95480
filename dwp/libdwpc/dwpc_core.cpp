// libdwpc core: the connection and its reader thread, the synchronous and asynchronous request
// paths, the unsolicited callback table and the record checks.
#include <board/board_rt.h>
#include <dwp/dwp_records.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "dwpc_internal.h"

namespace dwpc {

namespace {

// One stream to the daemon is shared here, and what comes back is matched with whoever waits for
// it. The reader thread connects, cuts the stream into records in feed() and passes each to
// routeRecord(), which sorts them by id. A synchronous answer is copied to s_answer and wakes its
// sender; asynchronous answers and notices are copied for a new thread that runs the callback.
// s_answerMutex guards the serials, the waits and socket writes, and is taken after s_requestMutex
// where both are held. dwpc_init() must run before callbacks are registered and starts the reader.
struct AsyncWait {
  int32_t commandId;
  int32_t serial;
  dwpc_callback callback;
};

// A commandId of 0 marks a free row. A row with an id but a null callback stays taken, while its
// notices are treated as not registered.
struct UnsolRow {
  int32_t commandId;
  dwpc_callback callback;
};

// Holds -1 while there is no connection. It is atomic so that connected() can look without a lock,
// but a sender must load it again under s_answerMutex before writing.
std::atomic<int> s_sockfd{-1};
int32_t s_serial = 0;  // under s_answerMutex

// The reader and callback threads outlive main(): what they use is never destroyed.
std::mutex& s_requestMutex = *new std::mutex;
// Also held by the reader while it closes the socket, so a descriptor loaded under this lock stays
// open until the lock is released.
std::mutex& s_answerMutex = *new std::mutex;
std::condition_variable& s_answerCond = *new std::condition_variable;
// The id and serial of the single synchronous request in flight, both 0 when there is none.
// routeRecord() clears the serial when it accepts an answer, and the sender clears the id.
int32_t s_waitId = 0;
int32_t s_waitSerial = 0;
// The length word doubles as the arrival flag: the sender zeroes the buffer before it writes, and
// an accepted record has a length of at least 16.
uint8_t s_answer[dwp::kRecordBufferSize];
std::list<AsyncWait>& s_asyncWaits = *new std::list<AsyncWait>;

// Guards s_unsolTable. It is released before a callback runs, so a callback may register another
// one.
std::mutex& s_unsolMutex = *new std::mutex;
UnsolRow s_unsolTable[kUnsolRows];
std::atomic<bool> s_initialised{false};
std::mutex& s_initMutex = *new std::mutex;
// Set under s_initMutex once the thread exists, so repeated dwpc_init() calls do not start a
// second reader on the same buffers.
bool s_readerStarted = false;

// Reader-side reassembly (reader thread only).
std::vector<uint8_t>& s_pending = *new std::vector<uint8_t>;

// Secrets travel in these records, requests or answers: PIN and PUK codes (2 to 5), APN
// profiles with their passwords (63, 64) and the access password (160, 161). Their bytes are
// not logged.
bool carriesSecret(int32_t id) {
  return (id >= 2 && id <= 5) || id == 63 || id == 64 || id == 160 || id == 161;
}

bool connected() {
  // Descriptor 0 counts as no connection here, in line with the fd <= 0 tests in the senders.
  int fd = s_sockfd.load();
  return fd > 0;
}

bool writeAll(int fd, const uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise SIGPIPE
    // could end the whole host process. A short send is continued from where it stopped.
    ssize_t w = ::send(fd, p + *done, n - *done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    *done += static_cast<size_t>(w);
  }
  return true;
}

// One whole record in hex, unless it carries a secret.
void logRecord(const char* label, const uint8_t* record, size_t len) {
  // A record under 8 bytes has no complete id word, so it is logged under id 0 without reading
  // past its end.
  int32_t id = len >= 8 ? dwp::get_le32(record + 4) : 0;
  if (carriesSecret(id)) {
    DWPC_LOG("%s length:%d, hex data: (hidden, command_id:%d)\n", label, static_cast<int>(len),
             id);
    return;
  }
  logHex(label, record, len);
}

// Takes the next serial into the record; call with the answer lock held.
void nextSerialLocked(uint8_t* record) {
  // Wraps from INT32_MAX to 1, skipping 0, because a zero s_waitSerial means that no answer is
  // wanted.
  s_serial = s_serial == INT32_MAX ? 1 : s_serial + 1;
  dwp::put_le32(record + 8, s_serial);
}

// A record on the heap, handed to a callback thread. That thread frees both data and struct; if it
// could not be started, handOff() does.
struct Copy {
  uint8_t* data;
  size_t len;
};

// Looks the callback up again, as the registration may have changed since routeRecord() checked
// it. The callback gets a pointer to the first parameter at offset 20, behind length, id, serial,
// error and count. The pointer is valid only until the callback returns.
void* unsolCallbackThread(void* arg) {
  Copy* c = static_cast<Copy*>(arg);
  int32_t id = dwp::get_le32(c->data + 4);
  dwpc_callback cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_unsolMutex);
    for (auto& row : s_unsolTable)
      if (row.commandId == id && row.callback != nullptr) cb = row.callback;
  }
  if (cb == nullptr) {
    DWPC_LOG("unsolCallbackThread() not registered, command_id:%d\n", id);
  } else {
    int count = -1;
    bool withParams = true;
    switch (id) {
      // Count is what the record must carry, and -1 marks an unsupported id. 401 and 408 pass a
      // null pointer even on success, while 403 also has no parameters but passes a pointer, which
      // for a record of 20 bytes shows zeros.
      case 401: case 408: count = 0; withParams = false; break;
      case 402: case 406: case 407: count = 1; break;
      case 403: count = 0; break;
      case 404: case 405: count = 2; break;
      default: break;
    }
    if (count < 0) {
      DWPC_LOG("unsolCallbackThread() dwp_error, not support command_id:%d\n", id);
    } else {
      // On any error the callback gets a null pointer and the code, so it must look at the code
      // before it uses the data.
      int r = checkResponseHead(c->data, id, count);
      if (r != 0 || !withParams) cb(nullptr, r);
      else cb(c->data + 20, 0);
    }
  }
  DWPC_LOG("unsolCallbackThread() done command_id:%d\n", id);
  std::free(c->data);
  delete c;
  return nullptr;
}

// Finds the waiting request by id and serial together, since several with the same id can be open
// at once. The entry is erased before the callback runs, so a second answer with the same serial
// finds nothing.
void* asyncCallbackThread(void* arg) {
  Copy* c = static_cast<Copy*>(arg);
  int32_t id = dwp::get_le32(c->data + 4);
  int32_t serial = dwp::get_le32(c->data + 8);
  dwpc_callback cb = nullptr;
  bool found = false;
  {
    // Released before the callback is called: a callback that sends another request takes this
    // same lock and would otherwise block on itself.
    std::lock_guard<std::mutex> lock(s_answerMutex);
    for (auto it = s_asyncWaits.begin(); it != s_asyncWaits.end(); ++it) {
      if (it->commandId == id && it->serial == serial) {
        cb = it->callback;
        s_asyncWaits.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found || cb == nullptr) {
    DWPC_LOG("asyncCallbackThread() no callback, command_id:%d\n", id);
  } else if (id == 301) {
    int r = checkResponseHead(c->data, id, 1);
    if (r != 0) {
      cb(nullptr, r);
    } else {
      // The length word does not count itself, so a record with one string has length 20 plus the
      // text padded to four bytes. Text of 5 bytes is padded to 8 and needs exactly 28. The sum is
      // done in 64 bits so that a huge text length cannot overflow.
      int32_t reclen = dwp::get_le32(c->data);
      int32_t l = dwp::get_le32(c->data + 20);
      if (l < 0 || static_cast<int64_t>(reclen) != 20 + ((static_cast<int64_t>(l) + 3) & ~3LL)) {
        cb(nullptr, dwp::DWP_E_SHORT_ANSWER);
      } else {
        // One byte more than the text, for the terminating zero. The buffer is freed after the
        // callback, which must copy what it wants to keep.
        char* text = static_cast<char*>(std::malloc(static_cast<size_t>(l) + 1));
        int rr = text == nullptr ? dwp::DWP_E_NO_MEMORY
                                 : readString(c->data, 20, text, l + 1);
        if (rr < 0) cb(nullptr, rr);
        else cb(text, 0);
        std::free(text);
      }
    }
  } else if (id >= 302 && id <= 307) {
    int r = checkResponseHead(c->data, id, 1);
    if (r != 0) cb(nullptr, r);
    else cb(c->data + 20, 0);
  } else if (id >= 308 && id <= 310) {
    // These ids carry no parameters, so the callback gets just the result code, 0 for success.
    cb(nullptr, checkResponseHead(c->data, id, 0));
  } else {
    DWPC_LOG("asyncCallbackThread() dwp_error, not support command_id:%d\n", id);
  }
  DWPC_LOG("asyncCallbackThread() done command_id:%d\n", id);
  std::free(c->data);
  delete c;
  return nullptr;
}

// Returns 0 or the error of thread creation. The thread is detached because nobody joins it; its
// resources go when it ends.
int startDetached(void* (*fn)(void*), void* arg) {
  pthread_t t;
  int rc = board::create_thread(&t, fn, arg);
  if (rc == 0) pthread_detach(t);
  return rc;
}

// The copy is needed because rec points into s_pending, which feed() erases after routing.
// Ownership passes to the new thread when it starts. Both messages are formats with one integer:
// the record size for mallocMsg, the error number for threadMsg.
void handOff(const uint8_t* rec, size_t total, void* (*fn)(void*), const char* mallocMsg,
             const char* threadMsg) {
  Copy* c = new (std::nothrow) Copy{static_cast<uint8_t*>(std::malloc(dwp::kRecordBufferSize)),
                                    total};
  if (c == nullptr || c->data == nullptr) {
    DWPC_LOG(mallocMsg, static_cast<int>(total));
    if (c != nullptr) delete c;
    return;
  }
  // A full buffer, so reads of missing words see zeros.
  std::memset(c->data, 0, dwp::kRecordBufferSize);
  std::memcpy(c->data, rec, total);
  int rc = startDetached(fn, c);
  if (rc != 0) {
    DWPC_LOG(threadMsg, rc);
    std::free(c->data);
    delete c;
  }
}

// Runs on the thread that called feed(), so it must not wait for callbacks. The record is already
// known to be whole and to fit a record buffer, which the copies below depend on.
void routeRecord(const uint8_t* rec, size_t total) {
  int32_t id = dwp::get_le32(rec + 4);
  int32_t serial = dwp::get_le32(rec + 8);
  int32_t length = dwp::get_le32(rec);
  if (id >= dwp::kUnsolIdFirst) {
    DWPC_LOG("readerLoop() unsolicited command_id:%d\n", id);
    bool registered = false;
    {
      // Checked early to spare a buffer and a thread for notices nobody wants; the thread repeats
      // the lookup for the call itself.
      std::lock_guard<std::mutex> lock(s_unsolMutex);
      for (auto& row : s_unsolTable)
        if (row.commandId == id && row.callback != nullptr) registered = true;
    }
    if (!registered) {
      DWPC_LOG("processUnsolCallback() not registered, command_id:%d\n", id);
      return;
    }
    if (length > 32767) {
      DWPC_LOG("processUnsolCallback() dwp_error, buffer overflow, buf_len:%d\n", length);
      return;
    }
    handOff(rec, total, unsolCallbackThread,
            "processUnsolCallback() dwp_error, buffer malloc fail, buf_len:%d\n",
            "processUnsolCallback() dwp_error, unsolCallbackThread create fail:%d\n");
    return;
  }
  if (id >= dwp::kAsyncIdFirst && id <= dwp::kAsyncIdLast) {
    DWPC_LOG("readerLoop() asynchronized command_id:%d\n", id);
    if (length >= 32768) {
      DWPC_LOG("processAsynCallback() dwp_error, buffer overflow, buf_len:%d\n", length);
      return;
    }
    handOff(rec, total, asyncCallbackThread,
            "processAsynCallback() dwp_error, buffer malloc fail, buf_len:%d\n",
            "processAsynCallback() dwp_error, asyncCallbackThread create fail:%d\n");
    return;
  }
  std::lock_guard<std::mutex> lock(s_answerMutex);
  if (id != s_waitId) {
    DWPC_LOG("readerLoop() dwp_error, wrong command_id:%d, current command_id:%d\n", id,
             s_waitId);
    return;
  }
  // The serial tells a current answer from a late one to an earlier request with the same id. The
  // zero test refuses a record with serial 0 when no answer is wanted.
  if (serial != s_waitSerial || s_waitSerial == 0) {
    DWPC_LOG("readerLoop() dwp_error, wrong serial, current serial:%d\n", s_waitSerial);
    return;
  }
  DWPC_LOG("readerLoop() synchronized command_id:%d\n", id);
  std::memcpy(s_answer, rec, total);
  // Cleared at once, so a repeated answer cannot overwrite s_answer before the sender has woken
  // and copied it.
  s_waitSerial = 0;
  s_answerCond.notify_all();
}

// Waits before the next attempt to reach the daemon: 1 s, doubled after each failure up to
// kRetryMaxMs.
void backOff(int* delayMs) {
  // Sleeps first and then raises the delay in the caller's variable, so the growth carries over to
  // the next failure.
  board::sleep_scaled_ms(*delayMs);
  *delayMs = *delayMs * 2 > kRetryMaxMs ? kRetryMaxMs : *delayMs * 2;
}

// A new socket with an address of its own. The kernel picks a free abstract name (autobind),
// so no other process can hold the name beforehand and no file is left behind.
int newClientSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DWPC_LOG("readerLoop() socket create fail dwpc_sockfd=%d\n", fd);
    return -1;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Passing just the size of the family, with no path, is what makes Linux choose the name.
  int ret = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(sa_family_t));
  if (ret < 0) {
    DWPC_LOG("readerLoop() socket bind fail ret=%d\n", ret);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  // Room for the '@' shown in place of the leading zero byte, the rest of the longest possible
  // name and a terminator. The name is used for the log line alone.
  char name[sizeof(addr.sun_path) + 1] = "";
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0 &&
      len > sizeof(sa_family_t) + 1) {
    // An abstract name: a zero byte, then the name.
    size_t n = len - sizeof(sa_family_t) - 1;
    name[0] = '@';
    std::memcpy(name + 1, addr.sun_path + 1, n);
    name[n + 1] = '\0';
  }
  DWPC_LOG("readerLoop() socket create success. sun_path=%s\n", name);
  return fd;
}

// A socket connected to the daemon; retried with a bounded back-off until it works.
int connectToDaemon() {
  struct sockaddr_un srv {};
  srv.sun_family = AF_UNIX;
  // Copying one byte less than the array leaves the last zero of the cleared struct as terminator.
  std::strncpy(srv.sun_path, kServerPath, sizeof(srv.sun_path) - 1);
  int delayMs = kRetryFirstMs;
  int count = 0;
  int fd = -1;
  for (;;) {
    // A socket that failed to connect is kept for the next attempt; a new one is made just when
    // none could be created before.
    if (fd < 0) fd = newClientSocket();
    if (fd >= 0) {
      ++count;
      DWPC_LOG("readerLoop() socket connect count=%d\n", count);
      int ret = ::connect(fd, reinterpret_cast<struct sockaddr*>(&srv), sizeof(srv));
      if (ret == 0) break;
      DWPC_LOG("readerLoop() socket connect fail ret=%d\n", ret);
    }
    backOff(&delayMs);
  }
  DWPC_LOG("readerLoop() socket connect success, dwpc_sockfd:%d\n", fd);
  return fd;
}

void* readerLoop(void*) {
  // Static keeps the large buffer off the thread's stack. That works because dwpc_init() starts a
  // single reader.
  static uint8_t buf[dwp::kRecordBufferSize];
  for (;;) {
    int fd = connectToDaemon();
    // Drops the partial record of the previous connection before the new descriptor is published;
    // its bytes would otherwise be taken for the start of the first new record.
    resetStream();
    s_sockfd.store(fd);
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      // Interrupted reads are read again; any other error ends the connection like its end.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A length of 0 means the daemon closed the stream. False from feed() means a bad length
      // word, after which no record start can be found, so the connection is given up as well.
      if (n <= 0 || !feed(buf, static_cast<size_t>(n))) {
        DWPC_LOG("readerLoop() dwp_error, socket read len=%d, errno=%d\n", static_cast<int>(n),
                 errno);
        break;
      }
    }
    {
      // Writers hold the answer lock, so none is mid-record when the socket goes.
      std::lock_guard<std::mutex> lock(s_answerMutex);
      // Reset before the close, as the system may give the same number to another file right
      // afterwards.
      s_sockfd.store(-1);
      ::close(fd);
    }
    // A pause after each lost connection, so a daemon that accepts and closes at once does not
    // cause a busy loop.
    board::sleep_scaled_ms(kRetryFirstMs);
  }
  return nullptr;
}

}  // namespace

// Returns a pointer into path itself, so it lives as long as path does. "a/b.cpp" gives "b.cpp",
// and a path without a slash comes back whole.
const char* baseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

void logHex(const char* label, const uint8_t* data, size_t len) {
  // Two digits a byte, a space after each fourth byte and the final zero. Six bytes need 12 + 1 +
  // 1 = 14 and print as "00112233 4455".
  size_t need = 2 * len + len / 4 + 1;
  char* text = static_cast<char*>(std::malloc(need));
  if (text == nullptr) {
    DWPC_LOG("%s dwp_error, data too long, length:%d\n", label, static_cast<int>(len));
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    text[o++] = kHex[data[i] >> 4];
    text[o++] = kHex[data[i] & 15];
    if (i % 4 == 3) text[o++] = ' ';
  }
  text[o] = '\0';
  DWPC_LOG("%s length:%d, hex data: %s\n", label, static_cast<int>(len), text);
  std::free(text);
}

// Puts an already open descriptor in place without starting a reader, so incoming bytes have to be
// given to feed() by the caller.
void attachConnection(int fd) {
  resetStream();
  s_sockfd.store(fd);
}

void resetStream() { s_pending.clear(); }

// Accepts pieces of any size, as a stream read can end in mid-record or hold several records.
// Complete records are routed in order of arrival and the rest is kept. False means a bad length
// word; records before it have been routed by then.
bool feed(const uint8_t* data, size_t len) {
  s_pending.insert(s_pending.end(), data, data + len);
  size_t off = 0;
  bool ok = true;
  while (s_pending.size() - off >= 4) {
    int32_t reclen = dwp::get_le32(s_pending.data() + off);
    // The lower limit covers id, serial, error and count. The upper one keeps the record plus its
    // length word within kRecordBufferSize, which the copies into s_answer and the callback
    // buffers need.
    if (reclen < 16 || reclen > static_cast<int32_t>(dwp::kRecordBufferSize - 4)) {
      DWPC_LOG("readerLoop() dwp_error, too short command_len:%d, need %d at least", reclen,
               20);
      ok = false;
      break;
    }
    // The length word does not count its own four bytes: a length of 20 means 24 bytes, and with
    // 10 of them present the loop stops and waits.
    size_t total = static_cast<size_t>(reclen) + 4;
    // A record that is not whole yet waits for the next read.
    if (s_pending.size() - off < total) break;
    logRecord("readerLoop() read", s_pending.data() + off, total);
    routeRecord(s_pending.data() + off, total);
    off += total;
  }
  if (!ok) s_pending.clear();
  else s_pending.erase(s_pending.begin(), s_pending.begin() + static_cast<long>(off));
  return ok;
}

size_t asyncWaitCount() {
  std::lock_guard<std::mutex> lock(s_answerMutex);
  return s_asyncWaits.size();
}

// Clears waits and registrations one lock at a time and marks the library as initialised, without
// starting the reader.
void resetForTest() {
  {
    std::lock_guard<std::mutex> lock(s_answerMutex);
    s_asyncWaits.clear();
  }
  {
    std::lock_guard<std::mutex> lock(s_unsolMutex);
    for (auto& row : s_unsolTable) row = UnsolRow{0, nullptr};
  }
  s_initialised.store(true);
}

}  // namespace dwpc

using namespace dwpc;

extern "C" {

// May be called again: the table is cleared the first time only, so later calls keep registered
// callbacks. If the reader cannot be started, the next call tries again.
int dwpc_init(void) {
  std::lock_guard<std::mutex> lock(s_initMutex);
  if (!s_initialised.load()) {
    {
      std::lock_guard<std::mutex> ul(s_unsolMutex);
      for (auto& row : s_unsolTable) row = UnsolRow{0, nullptr};
    }
    s_initialised.store(true);
  }
  if (!s_readerStarted) {
    int rc = startDetached(readerLoop, nullptr);
    if (rc != 0) {
      DWPC_LOG("dwpl_init() dwp_error, readerLoop create fail:%d\n", rc);
      return dwp::DWP_E_THREAD;
    }
    s_readerStarted = true;
  }
  DWPC_LOG("dwpc_init() ");
  return 0;
}

// Registering an id again replaces its callback in the same row. A null callback silences the id
// but does not give the row back, so it still counts towards kUnsolRows.
int dwpc_register_unsol_callback(int command_id, dwpc_callback callback) {
  if (command_id <= 400) {
    DWPC_LOG("register_unsol_callback() dwp_error, invalid id, command_id:%d, ", command_id);
    return dwp::DWP_E_INVALID_ID;
  }
  if (!s_initialised.load()) {
    DWPC_LOG("register_unsol_callback() dwp_error, not initialiazed, command_id:%d, ",
             command_id);
    return dwp::DWP_E_INVALID_ID;
  }
  {
    std::lock_guard<std::mutex> lock(s_unsolMutex);
    int row = -1;
    for (int i = 0; i < kUnsolRows; ++i) {
      if (s_unsolTable[i].commandId == command_id) {
        row = i;
        break;
      }
      // Remembers the first free row while the search for the id itself goes on.
      if (row < 0 && s_unsolTable[i].commandId == 0) row = i;
    }
    if (row >= 0) s_unsolTable[row] = UnsolRow{command_id, callback};
    if (row < 0) {
      DWPC_LOG("register_unsol_callback() dwp_error, buffer full, command_id:%d, ", command_id);
      return dwp::DWP_E_TABLE_FULL;
    }
  }
  DWPC_LOG("register_unsol_callback() registered success command_id:%d, ", command_id);
  return 0;
}

// Record is input and output: the answer replaces the request, so the buffer must hold
// kRecordBufferSize bytes whatever length says. A result of 0 means that an answer came; its error
// word is for checkResponseHead() to judge.
int sendSocketRequest(uint8_t* record, int length) {
  // Held for the whole round trip, since there is one wait and one answer buffer. Other
  // synchronous callers queue here, while asynchronous ones can still send during the wait.
  std::lock_guard<std::mutex> request(s_requestMutex);
  int32_t id = dwp::get_le32(record + 4);
  DWPC_LOG("sendSocketRequest() command_id:%d, length:%d\n", id, length);
  if (!connected()) {
    DWPC_LOG("sendSocketRequest() dwp_error, s_sockfd=%d\n", s_sockfd.load());
    return dwp::DWP_E_NO_CONNECTION;
  }
  std::unique_lock<std::mutex> lock(s_answerMutex);
  // Loaded again because the reader may have closed the socket between the first check and taking
  // the lock.
  int fd = s_sockfd.load();
  if (fd <= 0) {
    DWPC_LOG("sendSocketRequest() dwp_error, s_sockfd=%d\n", fd);
    return dwp::DWP_E_NO_CONNECTION;
  }
  nextSerialLocked(record);
  s_waitId = id;
  // A copy of its own is needed: asynchronous requests sent during the wait move s_serial on.
  s_waitSerial = s_serial;
  logRecord("sendSocketRequest() write", record, static_cast<size_t>(length));
  std::memset(s_answer, 0, sizeof(s_answer));
  size_t done = 0;
  if (!writeAll(fd, record, static_cast<size_t>(length), &done)) {
    DWPC_LOG("sendSocketRequest() dwp_error, write length:%d, need length:%d\n",
             static_cast<int>(done), length);
    s_waitId = 0;
    s_waitSerial = 0;
    return dwp::DWP_E_SHORT_WRITE;
  }
  // The time starts after the write, on a clock that changes of the system time do not affect.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncTimeoutMs);
  // Waiting releases the answer lock, which routeRecord() needs to deliver. The condition is
  // tested again on each wake-up, so a spurious one does not end the wait.
  bool answered = s_answerCond.wait_until(lock, deadline, [] { return dwp::get_le32(s_answer) != 0; });
  if (!answered) {
    // A late answer is dropped as being of another serial.
    s_waitId = 0;
    s_waitSerial = 0;
    DWPC_LOG("sendSocketRequest() dwp_error, timeout command_id:%d\n", id);
    return dwp::DWP_E_TIMEOUT;
  }
  // Copied before the locks are released, since the next request zeroes s_answer.
  std::memcpy(record, s_answer, dwp::kRecordBufferSize);
  s_waitId = 0;
  DWPC_LOG("sendSocketRequest() success command_id:%d\n", id);
  return 0;
}

// Returns once the record is written; the callback runs later on another thread. The record gets
// its serial written in and is not needed after the return.
int sendSocketRequestAsyn(uint8_t* record, int length, dwpc_callback callback) {
  int32_t id = dwp::get_le32(record + 4);
  DWPC_LOG("sendSocketRequestAsyn() command_id:%d, length:%d\n", id, length);
  if (!connected()) {
    DWPC_LOG("sendSocketRequest() dwp_error, s_sockfd=%d\n", s_sockfd.load());
    return dwp::DWP_E_NO_CONNECTION;
  }
  // Held from taking the serial to the end of the write, so the bytes of two requests cannot mix
  // on the stream.
  std::lock_guard<std::mutex> lock(s_answerMutex);
  int fd = s_sockfd.load();
  if (fd <= 0) {
    DWPC_LOG("sendSocketRequest() dwp_error, s_sockfd=%d\n", fd);
    return dwp::DWP_E_NO_CONNECTION;
  }
  if (s_asyncWaits.size() >= kMaxAsyncWaits) {
    DWPC_LOG("addAsynWait() dwp_error, buffer fulll");
    return dwp::DWP_E_TOO_MANY_ASYNC;
  }
  nextSerialLocked(record);
  // Stored before the write, so running out of memory means that nothing was sent.
  try {
    s_asyncWaits.push_back(AsyncWait{id, s_serial, callback});
  } catch (const std::bad_alloc&) {
    DWPC_LOG("addAsynWait() dwp_error, malloc fail");
    return dwp::DWP_E_NO_MEMORY;
  }
  logRecord("sendSocketRequestAsyn() write", record, static_cast<size_t>(length));
  size_t done = 0;
  if (!writeAll(fd, record, static_cast<size_t>(length), &done)) {
    DWPC_LOG("sendSocketRequestAsyn() dwp_error, write length:%d, need length:%d\n",
             static_cast<int>(done), length);
    return dwp::DWP_E_SHORT_WRITE;
  }
  DWPC_LOG("sendSocketRequestAsyn() success");
  return 0;
}

// The order of the checks decides the result. An error from the daemon is returned before the
// count is compared, because error records often carry a different count from successful ones.
int checkResponseHead(const uint8_t* answer, int command_id, int count) {
  int32_t length = dwp::get_le32(answer);
  int32_t id = dwp::get_le32(answer + 4);
  int32_t error = dwp::get_le32(answer + 12);
  // The count word exists only from a length of 16 on; a shorter record counts as having no
  // parameters.
  int32_t n = length >= 16 ? dwp::get_le32(answer + 16) : 0;
  if (id != command_id) {
    DWPC_LOG("checkResponseHead() dwp_error. command_id:%d\n, should be:%d", id, command_id);
    return dwp::DWP_E_WRONG_ID;
  }
  if (error != 0) {
    DWPC_LOG("checkResponseHead() dwp_error, response error code:%d\n", error);
    return error;
  }
  if (n != count) {
    DWPC_LOG("checkResponseHead() dwp_error, param number:%d, should be:%d\n", n, count);
    return dwp::DWP_E_WRONG_COUNT;
  }
  // Each parameter takes at least four bytes behind the 16 of the head, so a count of 2 needs a
  // length of 24. This is a minimum: strings have to be checked again when they are read.
  if (static_cast<int64_t>(length) - 16 < 4LL * count) {
    DWPC_LOG("checkResponseHead() dwp_error, param_length%d should be %d at least\n",
             length - 16, 4 * count);
    return dwp::DWP_E_SHORT_ANSWER;
  }
  return 0;
}

int writeString(uint8_t* record, int offset, const char* text) {
  size_t len = text != nullptr ? std::strlen(text) : 0;
  // Refused before the cast, which would turn a negative offset into a huge position.
  if (offset < 0) return dwp::DWP_E_STRING_TOO_LONG;
  int r = dwp::write_string(record, dwp::kRecordBufferSize, static_cast<size_t>(offset), text, len,
                            dwp::kClientStringBound);
  if (r < 0)
    DWPC_LOG("writeString() dwp_error, overlength, string length:%d\n, buffer length:%d",
             static_cast<int>(len), offset);
  return r;
}

int readString(const uint8_t* answer, int offset, char* buffer, int size) {
  int32_t length = dwp::get_le32(answer);
  // Adds back the length word, which the stored length leaves out. A negative length gives an
  // empty record, and the clamp below keeps reads within the buffer.
  size_t recLen = length < 0 ? 0 : static_cast<size_t>(length) + 4;
  if (recLen > dwp::kRecordBufferSize) recLen = dwp::kRecordBufferSize;
  if (offset < 0) return dwp::DWP_E_SHORT_ANSWER;
  int r = dwp::read_string(answer, recLen, static_cast<size_t>(offset), buffer,
                           size < 0 ? 0 : static_cast<size_t>(size));
  if (r == dwp::DWP_E_STRING_OVER_BUFFER)
    DWPC_LOG("readString() dwp_error, overlength, string length:%d, buffer length:%d",
             dwp::get_le32(answer + offset), size);
  return r;
}

}  // extern "C"
