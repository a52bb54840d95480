// Client service of dwps: the server socket, the client slots, a reader per client, the request
// and token lists, the worker and the writers to clients.
#include <android/log.h>
#include <board/board_rt.h>
#include <cutils/properties.h>
#include <dwp/record_stream.h>
#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "dwps.h"

namespace dwps {

namespace {

// Accepts clients on a Unix socket and gives each one a reader thread, which answers local
// requests at once and queues the rest. A single worker turns queued records into RIL requests,
// oldest first, and leaves them listed until the answer arrives. A token ties the two request
// lists together and comes back in the RIL answer, where takeAnswered() trades it for the client's
// descriptor and serial. One mutex covers the lists and token counters, another the writes to
// clients. A client must hold a slot before its reader starts, since the reader's exit path
// releases that slot.
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kLogTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kLogTag, __VA_ARGS__)

// Where an answer goes: the client's descriptor and the serial the client chose. Descriptor -1
// marks a request of the daemon's own.
struct TokenRecord {
  int fd;
  int32_t serial;
  int32_t token;
};

// What was asked, under the same token as its TokenRecord. An entry stays listed after the worker
// has taken it, because the answer still needs its row and id.
struct PendingRequest {
  int32_t token;
  const CommandInfo* row;
  bool taken;
  std::vector<uint8_t> copy;  // the client's record after its length word
};

// Newest first.
std::list<TokenRecord> s_tokenidlist;
std::list<PendingRequest> s_pendingRequests;
// Guards both lists and both token counters. The two lists change under one hold of it, so a token
// is not seen in one and missing from the other.
std::mutex s_queueMutex;
std::condition_variable s_queueCond;
int32_t s_token = 100;
int32_t s_internalToken = 0;

// One lock for all clients: records written by different threads cannot interleave on a socket,
// but a slow client also delays writes to the others.
std::mutex s_clientWriteMutex;

// A blocked client must not hold every writer for long.
constexpr int kClientSendTimeoutS = 5;

// The id is the first little-endian word: bytes 10 00 00 00 give 16. A copy too short to hold it
// reads as id 0.
int32_t commandIdOf(const std::vector<uint8_t>& copy) {
  return copy.size() >= 4 ? dwp::get_le32(copy.data()) : 0;
}

}  // namespace

// 0 marks a free slot, so descriptor 0 cannot be a client. The accept loop, the readers and
// broadcasts share the slots without a lock, hence the atomics.
std::atomic<int> s_clientSlots[kMaxClients];

int startDetachedThread(void* (*fn)(void*), void* arg) {
  pthread_t t;
  int rc = board::create_thread(&t, fn, arg);
  // Nobody joins these threads; detaching lets their resources go when they end.
  if (rc == 0) pthread_detach(t);
  return rc;
}

// ---- slots and writers ----

int addClientSocket(int fd) {
  for (auto& slot : s_clientSlots) {
    // A failed exchange overwrites expected with the slot's value, so it has to be set again for
    // each slot.
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd)) return 0;
  }
  return -1;
}

int removeClientSocket(int fd) {
  for (auto& slot : s_clientSlots) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, 0)) return 0;
  }
  return -1;
}

// Writes one whole record, looping over short sends. Returns 0 when everything went out, -1 for a
// descriptor of 0 or below, -6 when sending failed or timed out. If no byte went out, the stream
// is still in step and the connection stays open.
int onDwpcCommandResponse(int fd, const uint8_t* record, size_t length) {
  if (fd <= 0) {
    LOGE("onDwpcCommandResponse() fail dwpc_sockfd=%d\n", fd);
    return -1;
  }
  std::lock_guard<std::mutex> lock(s_clientWriteMutex);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::send(fd, record + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != length) {
    LOGE("onDwpcCommandResponse() write faile! write length:%d, need length:%d\n",
         static_cast<int>(done), static_cast<int>(length));
    // Part of a record went out: the stream is out of step, so end it; the client's reader
    // then sees its end of stream and frees the slot.
    if (done > 0) ::shutdown(fd, SHUT_RDWR);
    return -6;
  }
  return 0;
}

// The result of each write is ignored, so one failing client does not keep the record from the
// next.
void broadcastRecord(const uint8_t* record, size_t length) {
  for (auto& slot : s_clientSlots) {
    int fd = slot.load();
    if (fd != 0) onDwpcCommandResponse(fd, record, length);
  }
}

// ---- request queue ----

namespace {
// Call with the queue lock held.
int32_t nextToken() {
  // Wraps from 2147483647 to 1, which keeps counted-up tokens out of the negative range used by
  // internal requests.
  s_token = s_token == INT32_MAX ? 1 : s_token + 1;
  return s_token;
}
}  // namespace

void resetTokenCounter(int32_t value) {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  s_token = value;
}

// Entry point for a client's record: id in bytes 0 to 3, serial in bytes 4 to 7, parameters after
// that. Anything shorter than 8 bytes cannot be answered, as it has no full serial.
void multiRequstNotify(int fd, const uint8_t* record, size_t size) {
  if (size < 8) {
    LOGE("multiRequstNotify short record of %d bytes dropped", static_cast<int>(size));
    return;
  }
  if (handleLocalRequest(fd, record, size)) return;
  // The worker reads the record on another thread after this call has returned, so the queue needs
  // its own copy.
  std::vector<uint8_t> copy(record, record + size);
  int32_t commandId = dwp::get_le32(copy.data());
  int32_t serial = dwp::get_le32(copy.data() + 4);

  int32_t rilNumber = rilNumberForId(commandId);
  const CommandInfo* row = rilNumber > 0 ? findCommand(rilNumber) : nullptr;
  std::unique_lock<std::mutex> lock(s_queueMutex);
  // The token is drawn before the row check, so an unsupported id uses one up too: after token
  // 101, an unknown id takes 102 and the next good request gets 103.
  int32_t token = nextToken();
  if (row == nullptr) {
    lock.unlock();
    LOGE("unsupported request code %d token %d", rilNumber, token);
    return;
  }
  s_tokenidlist.push_front(TokenRecord{fd, serial, token});
  s_pendingRequests.push_front(PendingRequest{token, row, false, std::move(copy)});
  lock.unlock();
  s_queueCond.notify_one();
}

void queueInternalRequest(const CommandInfo* row, int32_t commandId) {
  // Three words: the id, serial 0 and a zero that stands for no parameters.
  std::vector<uint8_t> copy(12, 0);
  dwp::put_le32(copy.data(), commandId);
  std::unique_lock<std::mutex> lock(s_queueMutex);
  // Tokens of their own, below zero, so the clients' tokens still start at 101.
  s_internalToken = s_internalToken == INT32_MIN ? -1 : s_internalToken - 1;
  int32_t token = s_internalToken;
  // With descriptor -1 no client matches, so dropClientRequests() leaves the entry alone when
  // clients go.
  s_tokenidlist.push_front(TokenRecord{-1, 0, token});
  s_pendingRequests.push_front(PendingRequest{token, row, false, std::move(copy)});
  lock.unlock();
  s_queueCond.notify_one();
}

// Moves one request from the queue to the RIL daemon. True means a request was taken, even if
// building or writing it failed.
bool requestWorkerStep(bool wait) {
  const CommandInfo* row = nullptr;
  std::vector<uint8_t> copy;
  int32_t token = 0;
  {
    std::unique_lock<std::mutex> lock(s_queueMutex);
    for (;;) {
      // New records enter at the head and taken ones gather at the tail: the oldest one not
      // taken is the first not taken seen from the tail.
      auto it = s_pendingRequests.end();
      for (auto r = s_pendingRequests.rbegin(); r != s_pendingRequests.rend(); ++r) {
        if (!r->taken) {
          // base() of a reverse iterator points one element past it, hence the step back. With
          // tokens 103, 102, 101 listed from the head and 101 taken, this yields 102.
          it = std::prev(r.base());
          break;
        }
      }
      if (it != s_pendingRequests.end()) {
        it->taken = true;
        row = it->row;
        // Copied because other threads may erase the entry once the lock is released, for example
        // when its client leaves.
        copy = it->copy;
        token = it->token;
        break;
      }
      if (!wait) return false;
      // Waiting releases the lock; after a wakeup the list is searched again, so a spurious one
      // does no harm.
      s_queueCond.wait(lock);
    }
  }

  int32_t commandId = commandIdOf(copy);
  LOGD("requestWorkerLoop id %d -> RIL %d (%s) token %d", commandId, row->requestNumber,
       row->name, token);
  android::Parcel p;
  int rc = buildRilRequest(row, token, copy.data(), copy.size(), &p);
  // The token is already listed at this point, so even an immediate answer finds its request.
  if (rc == 0) rc = dwpcSendSocketRequest(p.data(), p.dataSize());
  if (rc == 0) return true;

  Answered a{};
  // False when the entry has gone meanwhile, through a departed client or a lost RIL connection.
  // The descriptor is then not used.
  bool known = takeAnswered(token, &a);
  if (rc == kBadClientRecord) {
    LOGE("requestWorkerLoop id %d token %d: request parameters unreadable", commandId, token);
    // Internal requests carry descriptor -1 and get no error response.
    if (known && a.fd > 0) {
      std::vector<uint8_t> out(dwp::kRecordBufferSize);
      size_t len =
          buildErrorResponse(out.data(), commandId, a.serial, dwp::DWP_ERR_GENERIC, nullptr);
      onDwpcCommandResponse(a.fd, out.data(), len);
    }
  }
  // A request that never reached the RIL daemon is never answered: forget it now.
  return true;
}

void* requestWorkerLoop(void*) {
  for (;;) requestWorkerStep(true);
  return nullptr;
}

// Removes both entries of a token, so a second answer with the same token finds nothing. On false,
// out may be partly filled and must not be used.
bool takeAnswered(int32_t token, Answered* out) {
  std::unique_lock<std::mutex> lock(s_queueMutex);
  bool haveToken = false;
  if (s_tokenidlist.empty()) {
    LOGE("processSolicited s_tokenidlist is NULL");
  } else {
    for (auto it = s_tokenidlist.begin(); it != s_tokenidlist.end(); ++it) {
      if (it->token == token) {
        out->fd = it->fd;
        out->serial = it->serial;
        s_tokenidlist.erase(it);
        haveToken = true;
        break;
      }
    }
    if (!haveToken) LOGE("processSolicited s_tokenidlist not find item");
  }
  bool havePending = false;
  for (auto it = s_pendingRequests.begin(); it != s_pendingRequests.end(); ++it) {
    if (it->token == token) {
      out->row = it->row;
      out->commandId = commandIdOf(it->copy);
      s_pendingRequests.erase(it);
      havePending = true;
      break;
    }
  }
  lock.unlock();
  if (!havePending) {
    LOGE("processSolicited: invalid RIL_Token not find the serial= %d ", token);
    return false;
  }
  return haveToken;
}

// Entries not taken yet stay queued, since nothing of them was written to the lost connection.
void purgeTakenRequests() {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  for (auto it = s_pendingRequests.begin(); it != s_pendingRequests.end();) {
    if (it->taken) {
      int32_t token = it->token;
      s_tokenidlist.remove_if([token](const TokenRecord& t) { return t.token == token; });
      it = s_pendingRequests.erase(it);
    } else {
      ++it;
    }
  }
}

// Runs on the client's own reader thread, the one that queues its requests, so no new entry for fd
// can follow. A late RIL answer then finds no token and is dropped.
void dropClientRequests(int fd) {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  for (auto it = s_tokenidlist.begin(); it != s_tokenidlist.end();) {
    if (it->fd == fd) {
      int32_t token = it->token;
      s_pendingRequests.remove_if([token](const PendingRequest& r) { return r.token == token; });
      it = s_tokenidlist.erase(it);
    } else {
      ++it;
    }
  }
}

void purgeAllRequests() {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  s_tokenidlist.clear();
  s_pendingRequests.clear();
}

size_t pendingRequestCount() {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  return s_pendingRequests.size();
}

size_t tokenRecordCount() {
  std::lock_guard<std::mutex> lock(s_queueMutex);
  return s_tokenidlist.size();
}

// ---- peers ----

bool parsePeerUids(const char* text, std::vector<uid_t>* out) {
  // An empty text is a valid list of no uids. "1000,1001" adds two; "1000," fails on the trailing
  // comma, after 1000 has already been added to out.
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    // strtoul() itself would skip a leading space and accept a sign, so these are refused by
    // looking at the first character.
    if (end == p || errno != 0 || v > 0x7fffffffUL || *p == '-' || *p == '+' || *p == ' ')
      return false;
    out->push_back(static_cast<uid_t>(v));
    if (*end == '\0') break;
    if (*end != ',' || end[1] == '\0') return false;
    p = end + 1;
  }
  return true;
}

std::vector<uid_t> allowedPeerUids() {
  std::vector<uid_t> uids{0, geteuid()};
  char value[PROPERTY_VALUE_MAX] = "";
  property_get(kPeerUidsProperty, value, "");
  if (value[0] != '\0' && !parsePeerUids(value, &uids)) {
    LOGE("dwps_main_loop() %s=%s is not a uid list, ignored", kPeerUidsProperty, value);
    // Drops whatever was parsed before the bad part and keeps the first two entries, root and the
    // daemon's own user.
    uids.resize(2);
  }
  return uids;
}

bool peerAllowed(int fd, const std::vector<uid_t>& allowed) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, not the peer's data. If they cannot be read, the peer
  // is refused.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  for (uid_t u : allowed)
    if (u == cred.uid) return true;
  LOGE("dwps_main_loop() client uid %d pid %d refused", static_cast<int>(cred.uid),
       static_cast<int>(cred.pid));
  return false;
}

// ---- threads ----

void* dwps_reader_loop(void* arg) {
  // The descriptor travels inside the pointer value itself, so there is no argument memory to
  // free.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  dwp::RecordStream* rs = dwp::record_stream_new(fd, dwp::kMaxRecordLen);
  for (; rs != nullptr;) {
    void* record = nullptr;
    size_t len = 0;
    int ret = dwp::record_stream_get_next(rs, &record, &len);
    // A return of 0 has two meanings: with a record it is data, without one it is the end of the
    // stream.
    if (ret == 0 && record != nullptr) {
      multiRequstNotify(fd, static_cast<const uint8_t*>(record), len);
      LOGD("dwps_reader_loop entry ,recordlen=%d", static_cast<int>(len));
      continue;
    }
    if (ret == 0) {
      LOGE("dwps_reader_loop(), errno = %d, end of stream, maybe is Phone app died!!! \n", errno);
      LOGE("EOS.  Closing command socket. fd =%d", fd);
      break;
    }
    int err = errno;
    if (err == EAGAIN || err == EINTR) {
      if (err == EAGAIN) LOGD("not enough of a buffer to for a whole command");
      continue;
    }
    if (err == EFBIG) LOGE("max record length exceeded\n");
    LOGE("dwps_reader_loop(), ret = %d, errno = %d \n", ret, err);
    LOGE("error on reading command socket errno:%d\n", err);
    break;
  }
  // Slot and requests go before the close: afterwards the kernel may give the same number to a new
  // client, which must not inherit them.
  removeClientSocket(fd);
  dropClientRequests(fd);
  {
    // Under the writers' lock, so no writer is mid-record on this descriptor when it closes.
    std::lock_guard<std::mutex> lock(s_clientWriteMutex);
    ::close(fd);
  }
  dwp::record_stream_free(rs);
  return nullptr;
}

void dwps_main_loop() {
  int rc = startDetachedThread(requestWorkerLoop, nullptr);
  if (rc != 0) LOGE("dwps_main_loop() requestWorkerLoop create fail:%d\n", rc);
  // Clears the slots before the first accept, so every slot starts free.
  for (auto& slot : s_clientSlots) slot.store(0);

  int s_fdListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s_fdListen <= 0) {
    LOGE("dwps_main_loop() socket server create fail. s_fdListen = %d\n", s_fdListen);
    return;
  }
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kServerPath, sizeof(addr.sun_path) - 1);
  // A socket left by an earlier run would make the bind fail: remove it (only a socket).
  struct stat st {};
  if (lstat(kServerPath, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(kServerPath);
  int ret = ::bind(s_fdListen, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  if (ret < 0) {
    LOGE("dwps_main_loop() socket server band fail. ret = %d\n", ret);
    LOGE("dwps_main_loop() socket server band fail. errno=%s\n", std::strerror(errno));
    return;
  }
  if (chmod(kServerPath, 0660) != 0)
    LOGE("dwps_main_loop() chmod %s fail errno=%s", kServerPath, std::strerror(errno));
  ret = ::listen(s_fdListen, 1);
  if (ret < 0) {
    LOGE("dwps_main_loop() socket server listen fail. ret = %d errno=%s\n", ret,
         std::strerror(errno));
    return;
  }
  // Read once before accepting, so the list stays fixed while the daemon runs.
  const std::vector<uid_t> allowed = allowedPeerUids();

  for (;;) {
    struct sockaddr_un peer {};
    socklen_t plen = sizeof(peer);
    int client = ::accept4(s_fdListen, reinterpret_cast<struct sockaddr*>(&peer), &plen,
                           SOCK_CLOEXEC);
    if (client <= 0) {
      if (client < 0 && errno == EINTR) continue;
      LOGE("dwps_main_loop() socket server accept fail. client_sockfd = %d\n", client);
      LOGE("dwps_main_loop() sun_path = %s", addr.sun_path);
      // Pauses so that a lasting failure, such as running out of descriptors, does not spin the
      // loop.
      board::sleep_scaled_ms(1000);
      continue;
    }
    // Checked before a slot is claimed, so refused peers do not use up the client limit.
    if (!peerAllowed(client, allowed)) {
      ::close(client);
      continue;
    }
    struct timeval tv {kClientSendTimeoutS, 0};
    // Limits how long a send to this client can block while it holds the shared write lock; the
    // send then fails and the writer gives up.
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (addClientSocket(client) != 0) {
      ::close(client);
      LOGE("dwps_main_loop() socket client count reach max %d", kMaxClients);
      board::sleep_scaled_ms(1000);
      continue;
    }
    LOGD("dwps_main_loop() addClientSocket OK");
    rc = startDetachedThread(dwps_reader_loop, reinterpret_cast<void*>(static_cast<intptr_t>(client)));
    if (rc != 0) {
      LOGE("dwps_main_loop() dwps_reader_loop create fail:%d", rc);
      // Without a reader thread nobody else would release the slot and descriptor, so it is done
      // here.
      removeClientSocket(client);
      ::close(client);
    }
  }
}

}  // namespace dwps
