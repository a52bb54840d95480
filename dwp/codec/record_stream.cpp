/*
 * Cuts a byte stream into length-prefixed records, using one buffer that can hold the longest
 * allowed record and its length word. Each call first tries to hand out a record already buffered
 * and only then reads the descriptor, at most once. Records are returned as pointers into that
 * buffer, not as copies. Since buffered records need no read, polling the descriptor does not
 * reveal them.
 */
#include <dwp/record_stream.h>

#include <dwp/dwp_records.h>
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace dwp {

struct RecordStream {
  int fd;
  size_t maxRecordLen;
  uint8_t* buffer;
  size_t bufferLen;
  size_t read;  // start of unread bytes
  size_t fill;  // end of buffered bytes
};

RecordStream* record_stream_new(int fd, size_t maxRecordLen) {
  RecordStream* rs = new (std::nothrow) RecordStream{};
  if (rs == nullptr) return nullptr;
  rs->fd = fd;
  rs->maxRecordLen = maxRecordLen;
  rs->bufferLen = maxRecordLen + 4;
  rs->buffer = new (std::nothrow) uint8_t[rs->bufferLen];
  if (rs->buffer == nullptr) {
    delete rs;
    return nullptr;
  }
  return rs;
}

void record_stream_free(RecordStream* rs) {
  if (rs == nullptr) return;
  delete[] rs->buffer;
  delete rs;
}

namespace {

enum class Whole { kYes, kNo, kTooLong };

// Hands out the record at the read position when it is all buffered.
Whole take_record(RecordStream* rs, void** out, size_t* outLen) {
  size_t avail = rs->fill - rs->read;
  if (avail < 4) return Whole::kNo;
  size_t len = get_be32(rs->buffer + rs->read);
  // A length beyond the limit can never fit: refuse it as soon as its word is read.
  if (len > rs->maxRecordLen) return Whole::kTooLong;
  // The subtraction cannot wrap, because at least 4 bytes are present here.
  if (avail - 4 < len) return Whole::kNo;
  *out = rs->buffer + rs->read + 4;
  *outLen = len;
  rs->read += 4 + len;
  return Whole::kYes;
}

int too_long() {
  errno = EFBIG;
  return -1;
}

}  // namespace

int record_stream_get_next(RecordStream* rs, void** p_outRecord, size_t* p_outRecordLen) {
  *p_outRecord = nullptr;
  *p_outRecordLen = 0;
  Whole w = take_record(rs, p_outRecord, p_outRecordLen);
  // A record of length 0 also ends here with a non-null pointer, which sets it apart from the end
  // of the stream.
  if (w == Whole::kYes) return 0;
  if (w == Whole::kTooLong) return too_long();

  if (rs->read > 0) {
    // Moving the rest to the front makes room for a full-length record, and overwrites records
    // handed out earlier.
    std::memmove(rs->buffer, rs->buffer + rs->read, rs->fill - rs->read);
    rs->fill -= rs->read;
    rs->read = 0;
  }
  // A full buffer would make the read below ask for 0 bytes, and its result 0 would look like the
  // end of the stream.
  if (rs->fill == rs->bufferLen) return too_long();

  ssize_t n = ::read(rs->fd, rs->buffer + rs->fill, rs->bufferLen - rs->fill);
  if (n == 0) return 0;
  if (n < 0) return -1;
  rs->fill += static_cast<size_t>(n);

  w = take_record(rs, p_outRecord, p_outRecordLen);
  if (w == Whole::kYes) return 0;
  if (w == Whole::kTooLong) return too_long();
  errno = EAGAIN;
  return -1;
}

}  // namespace dwp
