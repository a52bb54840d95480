// RIL bridge: the connection to the RIL daemon's socket "rild0", its writer and reader, and the
// matching of answers to the clients that asked.
#include <android/log.h>
#include <board/board_rt.h>
#include <cutils/sockets.h>
#include <dwp/record_stream.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "dwps.h"

using android::Parcel;

namespace dwps {

namespace {

// Keeps one connection to the RIL daemon alive and carries data both ways over it. The reader loop
// connects, publishes the descriptor and handles incoming records; the worker thread writes
// requests through dwpcSendSocketRequest(). Answers are matched by token and go to the client that
// asked, while notices go to all connected clients. When the connection ends, the descriptor is
// withdrawn first, then the requests already taken are forgotten, and the loop connects again.
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kLogTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kLogTag, __VA_ARGS__)

// Keeps a length word and its data together on the socket, and keeps the descriptor from being
// closed in the middle of a write.
std::mutex s_rilWriteMutex;
// -1 while there is no connection; writers then fail at once instead of waiting for one.
std::atomic<int> s_rilFd{-1};

constexpr int kResponseSolicited = 0;
constexpr int kResponseUnsolicited = 1;

// Writes all len bytes; the bytes written.
size_t writeAll(int fd, const uint8_t* p, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An error or a closed peer ends the loop; the caller notices it by a count below len.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

int dwpcSendSocketRequest(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(s_rilWriteMutex);
  int fd = s_rilFd.load();
  if (fd < 0) {
    LOGE("dwpcSendSocketRequest() fail dwpc_sockfd=%d\n", fd);
    return -1;
  }
  uint8_t head[4];
  // Each request is preceded by its length as four big-endian bytes, not counting themselves: 20
  // bytes of data give 00 00 00 14.
  dwp::put_be32(head, static_cast<uint32_t>(length));
  size_t n = writeAll(fd, head, sizeof(head));
  if (n != sizeof(head)) {
    LOGE("dwpcSendSocketRequest() write head faile! write length:%d, need length:%d\n",
         static_cast<int>(n), 4);
    return -6;
  }
  n = writeAll(fd, data, length);
  if (n != length) {
    LOGE("dwpcSendSocketRequest() write faile! write length:%d, need length:%d\n",
         static_cast<int>(n), static_cast<int>(length));
    return -6;
  }
  return 0;
}

// Reads token and error, which leaves the parcel at the response data, where the converter expects
// it.
void processSolicited(const Parcel& p) {
  int32_t token = 0;
  int32_t rilError = 0;
  if (p.readInt32(&token) != android::OK || p.readInt32(&rilError) != android::OK) {
    LOGE("processSolicited short answer, dropped");
    return;
  }
  Answered a;
  // Unknown tokens end here, such as those of clients that have left.
  if (!takeAnswered(token, &a)) return;

  static thread_local uint8_t out[dwp::kRecordBufferSize];
  // Built even for the daemon's own requests, because the converter of the connect-time query
  // updates the data state as it reads the answer.
  size_t len = buildSolicitedResponse(out, a.row, a.serial, rilError, p);
  LOGD("processSolicited token=%d id=%d serial=%d ril error=%d", token,
       idForRilNumber(a.row->requestNumber), a.serial, rilError);
  // The daemon's own requests have no client to answer.
  if (a.fd >= 0) onDwpcCommandResponse(a.fd, out, len);
}

// Notices carry no token: the first word is the notice number, and the converted record goes to
// each occupied client slot.
void processUnsolicited(const Parcel& p) {
  int32_t notice = 0;
  if (p.readInt32(&notice) != android::OK) return;
  static thread_local uint8_t out[dwp::kRecordBufferSize];
  size_t len = buildUnsolicitedRecord(out, notice, p);
  if (len == 0) return;
  broadcastRecord(out, len);
}

// The first word selects the path: 0 is an answer to a request, 1 a notice. Other types and
// records too short for the word are dropped.
void processRilRecord(const uint8_t* record, size_t len) {
  Parcel p;
  p.setData(record, len);
  int32_t type = 0;
  if (p.readInt32(&type) != android::OK) return;
  if (type == kResponseSolicited) {
    LOGD("rilcReaderLoop RESPONSE_SOLICITED enter");
    processSolicited(p);
  } else if (type == kResponseUnsolicited) {
    LOGD("rilcReaderLoop RESPONSE_UNSOLICITED enter");
    processUnsolicited(p);
  }
}

namespace {

void closeRilSocket(int fd, dwp::RecordStream* rs) {
  LOGD("rilcReaderLoop record_stream_new p_rs=0x%x end\n",
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(rs)));
  {
    std::lock_guard<std::mutex> lock(s_rilWriteMutex);
    // Withdrawn under the write lock and before the close, so a writer that gets the lock later
    // sees -1 rather than a reused descriptor number.
    s_rilFd.store(-1);
    ::close(fd);
  }
  dwp::record_stream_free(rs);
  // Requests written on this connection are never answered now.
  purgeTakenRequests();
}

}  // namespace

// Thread body that never returns: connect, read until the stream ends or fails, clean up, start
// over.
void* rilcReaderLoop(void*) {
  LOGD("rilcReaderLoop entry..");
  int count = 0;
  for (;;) {
    int fd = -1;
    while (fd < 0) {
      ++count;
      LOGD("readerLoop() socket connect count=%d  SOCKET_NAME_RIL =%s\n", count, kRilSocketName);
      // The reserved namespace means a socket under /dev/socket. It may not exist yet when this
      // daemon starts, hence the retry.
      fd = socket_local_client(kRilSocketName, ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (fd < 0) {
        LOGD("readerLoop() socket connect fail:%d\n  count=%d", fd, count);
        board::sleep_scaled_ms(1000);
      }
    }
    LOGD("readerLoop() socket connect success, s_sockfd:%d\n", fd);
    dwp::RecordStream* rs = dwp::record_stream_new(fd, dwp::kMaxRecordLen);
    if (rs == nullptr) {
      ::close(fd);
      board::sleep_scaled_ms(1000);
      continue;
    }
    // Must precede the query queued below: the worker could otherwise take it, find no connection
    // and forget it.
    s_rilFd.store(fd);
    // A data call may be up already (this daemon restarted, or the RIL daemon kept it): ask,
    // so the data state answered to clients and the net.* properties match it.
    queueInternalRequest(dataCallListAtConnect(), dwp::DWP_REQUEST_QUERY_DATA_CALL_LIST);
    for (;;) {
      void* record = nullptr;
      size_t len = 0;
      int ret = dwp::record_stream_get_next(rs, &record, &len);
      // Records are handled on this thread, so a slow client write also delays reading from the
      // RIL daemon.
      if (ret == 0 && record != nullptr) {
        processRilRecord(static_cast<const uint8_t*>(record), len);
        continue;
      }
      if (ret == 0) {
        LOGE("rilcReaderLoop(), errno = %d, end of stream, maybe is Phone app died!!! \n", errno);
        LOGE("rilcReaderLoop EOS.  Closing command socket. fd =%d", fd);
        break;
      }
      // Neither error means the connection is lost, so reading goes on with the same stream.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == EFBIG) LOGE("max record length exceeded\n");
      LOGE("rilcReaderLoop(), ret = %d, errno = %d \n", ret, errno);
      LOGE("rilcReaderLoop error on reading command socket errno:%d\n", errno);
      break;
    }
    closeRilSocket(fd, rs);
  }
  return nullptr;
}

}  // namespace dwps
