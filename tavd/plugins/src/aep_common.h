// Shared skeleton of the built-in plug-ins that read a list from the modem on one thread and
// handle its records on another: a read queue and thread (one request at a time), a write
// queue and thread (one record at a time), and a lock over the plug-in's response buffer.
// Also the text helpers both plug-ins use on modem responses and indications (aep_records.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

namespace aep {

// Log module of the plug-ins, and of the broadcast tool start.
constexpr uint32_t kLogModule = 5;
constexpr uint32_t kLogModuleCore = 1;

#define AEP_LOG(...) tp_os_str_printf(aep::kLogModule, TP_OS_LOG_FLOW, __VA_ARGS__)

constexpr uint32_t kCmdRead = 0;   // read request: fetch the list from the modem
constexpr uint32_t kCmdWrite = 1;  // write request: handle one record
constexpr uint32_t kMaxRecords = 1000;
constexpr uint32_t kAtTimeoutMs = 35000;

struct ReadRequest {
  uint32_t phone_id;
  uint32_t command_type;
};

struct WriteRequest {
  uint32_t phone_id;
  uint32_t command_type;
  char* text;  // NUL-terminated, owned by the request
  // Place of the record in the records of one response, and their number (0 when the sender
  // does not count them).
  uint32_t index;
  uint32_t count;
};

struct Skeleton {
  // Names: log tag ("AEP_FLASHACC"), function prefix ("aep_flashacc"), short name ("flashacc").
  const char* tag;
  const char* prefix;
  const char* short_name;
  const char* read_queue_name;
  const char* write_queue_name;
  const char* read_thread_name;
  const char* write_thread_name;
  const char* lock_name;
  // Type-0 work of the read thread and type-1 work of the write thread, with their names for
  // the failure lines. The write handler does not own the request.
  int32_t (*read_work)(uint32_t phone_id);
  const char* read_work_name;
  int32_t (*write_work)(const WriteRequest& request);
  const char* write_work_name;

  std::atomic<int32_t> read_queue{-1};
  std::atomic<int32_t> write_queue{-1};
  std::atomic<int32_t> read_thread{-1};
  std::atomic<int32_t> write_thread{-1};
  std::atomic<int32_t> lock{-1};
  std::atomic<int32_t> opened{0};
  std::atomic<int32_t> unsolicited{1};
};

// Phone check and creation of queues, threads and lock. -> 0 created (the caller finishes and
// sets opened), 1 already opened (nothing to do), -1 failed (everything undone).
int32_t skel_open(Skeleton& s, uint32_t phone_id);
// Phone check and deletion of threads, queues and lock (records still queued are freed).
// -> 0 deleted (the caller finishes and clears opened), 1 not opened, -1 bad phone.
int32_t skel_close(Skeleton& s, uint32_t phone_id);
// Posts a request without waiting. The write form copies nothing: text passes to the request
// on success and stays the caller's on failure. -> 0 or -1.
int32_t skel_post_read(Skeleton& s, uint32_t phone_id, uint32_t command_type);
int32_t skel_post_write(Skeleton& s, uint32_t phone_id, uint32_t command_type, char* text,
                        uint32_t index = 0, uint32_t count = 0);

// Lock of the plug-in's response buffer and whole-area writes. lock() -> true when held.
bool skel_lock(Skeleton& s);
void skel_unlock(Skeleton& s);

// Front of an unsolicited entry: missing text (a line-state event) or indications switched
// off give 0, a text without a line feed -1; otherwise *line gets a copy of the text and the
// result is 1. entry_tag is the tag of the entry's missing-text line.
int32_t unsol_front(Skeleton& s, const char* entry_tag, const uint8_t* text,
                    const uint16_t* length, std::string* line);

// Synchronous AT command on the phone's command channel (kAtTimeoutMs) into buffer (size
// bytes, zero-terminated on return). -> the telephony proxy's result (operation id > 0, or
// negative).
int32_t at_send(uint32_t phone_id, const char* command, char* buffer, uint32_t size);

// ---- Text helpers (pure) -------------------------------------------------------------------

// First occurrence of needle in text, as a pointer into text's NUL-terminated buffer.
char* find_text(std::string& text, const char* needle);

// Number of parameters of a parameter text (ending at CR or NUL).
uint8_t param_count(const char* text);

// Splits a modem response into its records: each record starts after `marker`, which must start
// less than `window` bytes after the previous record's end, and ends with the next CR LF (kept,
// with a NUL after it; it may also begin the next marker); at most kMaxRecords. on_record gets each non-empty record as a heap
// copy it owns. *markers counts the markers found (empty records included). -> 0, or -1 when
// a record lacks its end (the records before it were delivered).
int32_t split_records(const char* response, const char* marker, size_t window,
                      void (*on_record)(char* copy, void* ctx), void* ctx, uint32_t* markers);

}  // namespace aep
