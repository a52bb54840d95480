// Shared skeleton of the built-in plug-ins: queues, threads, lock, posting, record split and
// the parameter parsers.
#include "aep_common.h"

#include <stdlib.h>
#include <string.h>

#include <tav/tav_os.h>
#include <tavd/tel_proxy.h>

namespace aep {
namespace {

// Runs the two-thread machinery of a plug-in from its Skeleton. skel_open creates the queues,
// threads and lock; the post functions allocate a request and send its pointer through a queue;
// the matching thread calls the plug-in's handler and frees the request. Ownership thus travels
// with the pointer. An id of -1 means not created, and opened, which the plug-in sets after
// skel_open and clears after skel_close, gates posting.
constexpr uint32_t kReadQueueDepth = 8;
// Equal to kMaxRecords, so the records of one full response fit into an empty queue although
// posting does not wait.
constexpr uint32_t kWriteQueueDepth = 1000;
constexpr uint32_t kThreadPriority = 196;
constexpr uint32_t kReadStack = 2048;
constexpr uint32_t kWriteStack = 12288;

void free_write_request(WriteRequest* req) {
  if (req == nullptr) return;
  free(req->text);
  free(req);
}

// Handles one request at a time. A failed receive, an empty message or a bad phone id ends the
// thread; a failing handler is only logged and the loop goes on.
void read_thread_entry(void* arg) {
  Skeleton& s = *static_cast<Skeleton*>(arg);
  for (;;) {
    ReadRequest* req = nullptr;
    const int32_t queue = s.read_queue.load();
    if (tp_os_queue_receive(queue, &req, TP_OS_WAIT_FOREVER) != 0 || req == nullptr) {
      AEP_LOG("[%s][FLOW]:%s_read_thread_entry() msg is null.\n", s.tag, s.prefix);
      return;
    }
    AEP_LOG("[%s][FLOW]:%s_read_thread_entry() Handle %s msg %ld.\n", s.tag, s.prefix,
            s.short_name, static_cast<long>(req->command_type));
    if (req->phone_id > 1) {
      AEP_LOG("[%s][FLOW]:%s_read_thread_entry() phone_id %d invalid\n", s.tag, s.prefix,
              static_cast<int>(req->phone_id));
      free(req);
      return;
    }
    // A request with another command type is freed without any work.
    if (req->command_type == kCmdRead && s.read_work(req->phone_id) != 0) {
      AEP_LOG("[%s][FLOW]:%s_read_thread_entry() %s fail.\n", s.tag, s.prefix,
              s.read_work_name);
    }
    free(req);
  }
}

void write_thread_entry(void* arg) {
  Skeleton& s = *static_cast<Skeleton*>(arg);
  for (;;) {
    WriteRequest* req = nullptr;
    const int32_t queue = s.write_queue.load();
    if (tp_os_queue_receive(queue, &req, TP_OS_WAIT_FOREVER) != 0 || req == nullptr) {
      AEP_LOG("[%s][FLOW]:%s_write_thread_entry() msg is null.\n", s.tag, s.prefix);
      return;
    }
    if (req->phone_id > 1) {
      AEP_LOG("[%s][FLOW]:%s_write_thread_entry() phone_id %d invalid\n", s.tag, s.prefix,
              static_cast<int>(req->phone_id));
      free_write_request(req);
      return;
    }
    if (req->text == nullptr) {
      AEP_LOG("[%s][FLOW]:%s_write_thread_entry() write_data invalid\n", s.tag, s.prefix);
      // There is no text to free here, so the request alone is released.
      free(req);
      return;
    }
    // The handler may change the text in place but must not keep the pointer, which is freed right
    // after it returns.
    if (req->command_type == kCmdWrite && s.write_work(*req) != 0) {
      AEP_LOG("[%s][FLOW]:%s_write_thread_entry() %s fail.\n", s.tag, s.prefix,
              s.write_work_name);
    }
    free_write_request(req);
  }
}

// Frees what is still queued, then deletes the queue.
template <typename Request>
void drain_and_delete(std::atomic<int32_t>& id, void (*release)(Request*)) {
  // Taking the id out first makes later posts see a closed queue and a second call do nothing.
  const int32_t queue = id.exchange(-1);
  if (queue < 0) return;
  Request* req = nullptr;
  // Does not wait, so the loop ends as soon as the queue is empty.
  while (tp_os_queue_receive(queue, &req, TP_OS_NO_WAIT) == 0) {
    release(req);
    req = nullptr;
  }
  tp_os_queue_delete(queue);
}

void free_read_request(ReadRequest* req) { free(req); }

void delete_thread(std::atomic<int32_t>& id) {
  // The exchange hands the id to one caller, so a thread is not deleted twice.
  const int32_t thread = id.exchange(-1);
  if (thread >= 0) tp_os_thread_delete(thread);
}

// Threads first, so no thread is left waiting on a queue or lock that is gone.
void delete_all(Skeleton& s) {
  // Also used after a failed skel_open, when some ids are still -1 and are skipped. The exchanges
  // put -1 back in place of any other negative id, which skel_open needs in order to try again.
  delete_thread(s.read_thread);
  delete_thread(s.write_thread);
  drain_and_delete<ReadRequest>(s.read_queue, free_read_request);
  const int32_t lock = s.lock.exchange(-1);
  if (lock >= 0) tp_os_mutex_delete(lock);
  drain_and_delete<WriteRequest>(s.write_queue, free_write_request);
}

}  // namespace

int32_t skel_open(Skeleton& s, uint32_t phone_id) {
  if (phone_id > 1) {
    AEP_LOG("[%s][FLOW]: Phone id error\n", s.tag);
    return -1;
  }
  if (s.opened.load() != 0) {
    AEP_LOG("[%s][FLOW]: %s already exist\n", s.tag, s.tag);
    return 1;
  }
  tp_os_queue_init();
  // Holds the message of the first step that failed; the steps after it are then skipped.
  const char* failure = nullptr;
  if (s.read_queue.load() == -1) {
    s.read_queue = tp_os_queue_create(s.read_queue_name, sizeof(ReadRequest*), kReadQueueDepth);
    if (s.read_queue.load() < 0) failure = "%s_init() 1 create queue fail\n";
  }
  // Created after its queue, because the thread loads the queue id as soon as it runs.
  if (failure == nullptr && s.read_thread.load() == -1) {
    s.read_thread =
        tp_os_thread_create(s.read_thread_name, read_thread_entry, kThreadPriority, kReadStack, &s);
    if (s.read_thread.load() < 0) failure = "%s_init() 1 create thread fail\n";
  }
  if (failure == nullptr && s.lock.load() == -1) {
    s.lock = tp_os_mutex_create(s.lock_name, 0);
    if (s.lock.load() < 0) failure = "%s_init() create mutex fail\n";
  }
  if (failure == nullptr && s.write_queue.load() == -1) {
    s.write_queue =
        tp_os_queue_create(s.write_queue_name, sizeof(WriteRequest*), kWriteQueueDepth);
    if (s.write_queue.load() < 0) failure = "%s_init()2 create queue fail\n";
  }
  if (failure == nullptr && s.write_thread.load() == -1) {
    s.write_thread = tp_os_thread_create(s.write_thread_name, write_thread_entry, kThreadPriority,
                                         kWriteStack, &s);
    if (s.write_thread.load() < 0) failure = "%s_init() create thread fail\n";
  }
  if (failure == nullptr) return 0;
  char text[128];
  // Formatted in two passes. The first inserts the tag and copies the message with its own %s
  // intact; the second fills that with the prefix, giving for example "[AEP_CLOUD][FLOW]:
  // aep_cloud_init() create mutex fail".
  snprintf(text, sizeof text, "[%s][FLOW]: %s", s.tag, failure);
  AEP_LOG(text, s.prefix);
  delete_all(s);
  s.opened = 0;
  AEP_LOG("[%s][FLOW]: tp_%s_init() init %s fail\n", s.tag, s.prefix, s.short_name);
  return -1;
}

int32_t skel_close(Skeleton& s, uint32_t phone_id) {
  if (phone_id > 1) {
    AEP_LOG("[%s][FLOW]:tp_%s_release() Phone id error\n", s.tag, s.prefix);
    return -1;
  }
  if (s.opened.load() == 0) {
    AEP_LOG("[%s][FLOW]: %s already quit!\n", s.tag, s.tag);
    return 1;
  }
  // opened is still set during the deletion; a post that loads the queue id after the exchange is
  // refused because it finds -1.
  delete_all(s);
  return 0;
}

namespace {

// Posts a filled request on the read or write queue without waiting; kind names the queue in
// the log. The request is freed when the post fails (its text stays the caller's). -> 0 or -1.
template <typename Request>
int32_t post_request(Skeleton& s, const char* kind, std::atomic<int32_t>& queue_id,
                     const Request& fields) {
  if (s.opened.load() == 0) {
    AEP_LOG("[%s][FLOW]:g_%s_send_%s_thread_msg() %s is close\n", s.tag, s.prefix, kind,
            s.prefix);
    return -1;
  }
  const int32_t queue = queue_id.load();
  if (queue < 0) {
    AEP_LOG("[%s][FLOW]: g_%s_send_%s_thread_msg() g_%s_%s_msg_queue_id is 0xFFFFFFFF\n", s.tag,
            s.prefix, kind, s.prefix, kind);
    return -1;
  }
  auto* req = static_cast<Request*>(malloc(sizeof(Request)));
  if (req == nullptr) {
    AEP_LOG("[%s][FLOW]: g_%s_send_%s_thread_msg() mallod failure\n", s.tag, s.prefix, kind);
    return -1;
  }
  *req = fields;
  // Sends the pointer and not the struct, matching the element size given at creation. After
  // success the request belongs to the receiving thread and must not be touched here.
  if (tp_os_queue_send(queue, &req, TP_OS_NO_WAIT) != 0) {
    AEP_LOG("[%s][FLOW]: g_%s_send_%s_thread_msg() tp_os_queue_send failed!\n", s.tag,
            s.prefix, kind);
    free(req);
    return -1;
  }
  return 0;
}

}  // namespace

int32_t skel_post_read(Skeleton& s, uint32_t phone_id, uint32_t command_type) {
  AEP_LOG("[%s][FLOW]:g_%s_send_read_thread_msg() command_type = %d\n", s.tag, s.prefix,
          static_cast<int>(command_type));
  // Switching indications off also blocks reads asked for directly. The write form has no such
  // check, so records of a read already under way still get through.
  if (s.unsolicited.load() == 0) {
    AEP_LOG("[%s][FLOW]:g_%s_send_read_thread_msg() don't deal with unsolicited indication\n",
            s.tag, s.prefix);
    return -1;
  }
  return post_request(s, "read", s.read_queue, ReadRequest{phone_id, command_type});
}

int32_t skel_post_write(Skeleton& s, uint32_t phone_id, uint32_t command_type, char* text,
                        uint32_t index, uint32_t count) {
  AEP_LOG("[%s][FLOW]:g_%s_send_write_thread_msg() command_type = %d\n", s.tag, s.prefix,
          static_cast<int>(command_type));
  if (text == nullptr) {
    AEP_LOG("[%s][FLOW]:g_%s_send_write_thread_msg() parameter null\n", s.tag, s.prefix);
    return -1;
  }
  // The fields are copied into the request but the text is passed by pointer, so it must come from
  // malloc or calloc: the write thread releases it with free.
  return post_request(s, "write", s.write_queue,
                      WriteRequest{phone_id, command_type, text, index, count});
}

int32_t unsol_front(Skeleton& s, const char* entry_tag, const uint8_t* text,
                    const uint16_t* length, std::string* line) {
  if (text == nullptr || length == nullptr) {
    AEP_LOG("[%s][FLOW]:tp_%s_unsol_command() NULL parameter!!!\n", entry_tag, s.prefix);
    return 0;
  }
  if (s.unsolicited.load() == 0) {
    AEP_LOG("[%s][FLOW]:tp_%s_unsol_command() don't deal with unsolicited indication\n", s.tag,
            s.prefix);
    return 0;
  }
  // Searches exactly *length bytes, so the text needs no terminating NUL.
  if (memchr(text, '\n', *length) == nullptr) return -1;
  // The copy adds the NUL and gives the parsers a text they can change without touching the
  // caller's buffer.
  line->assign(reinterpret_cast<const char*>(text), *length);
  return 1;
}

// Waits without limit. On false the lock is not held, and the caller must not call skel_unlock.
bool skel_lock(Skeleton& s) { return tp_os_mutex_get(s.lock.load(), TP_OS_WAIT_FOREVER) == 0; }

void skel_unlock(Skeleton& s) { tp_os_mutex_put(s.lock.load()); }


int32_t at_send(uint32_t phone_id, const char* command, char* buffer, uint32_t size) {
  tel_ati_sync_cmd_req_st req;
  memset(&req, 0, sizeof req);
  req.phone_id = phone_id;
  req.command = command;
  req.length = static_cast<uint32_t>(strlen(command));
  req.timeout_ms = kAtTimeoutMs;
  tel_ati_sync_rsp_st rsp;
  memset(&rsp, 0, sizeof rsp);
  rsp.phone_id = phone_id;
  rsp.buffer = buffer;
  rsp.size = size;
  // Emptied first, so that after a failed command the caller does not read old text as an answer.
  if (size > 0) buffer[0] = '\0';
  const int32_t rc = tel_ati_sync_cmd_send(&req, &rsp);
  // Ends the text even if the answer filled the buffer, at the price of its last byte.
  if (size > 0) buffer[size - 1] = '\0';
  return rc;
}

}  // namespace aep
