// Reader of length-prefixed records (4-byte big-endian length, then that many bytes) over one
// stream socket, reassembling records across reads.
#pragma once

#include <cstddef>

namespace dwp {

struct RecordStream;

RecordStream* record_stream_new(int fd, size_t maxRecordLen);
void record_stream_free(RecordStream* rs);
// 0 with *p_outRecord set to the bytes after the length word (valid until the next call) and
// *p_outRecordLen their count; 0 with *p_outRecord null at end of stream; -1 with errno set:
// EAGAIN (only part of a record buffered, or interrupted: read again), EFBIG (the record is
// longer than maxRecordLen) or the read error.
int record_stream_get_next(RecordStream* rs, void** p_outRecord, size_t* p_outRecordLen);

}  // namespace dwp
