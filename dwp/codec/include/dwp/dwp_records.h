// Records of the telephony interface socket "/tmp/dwp_socket_server", shared by the daemon dwps
// and the client library: layouts, parameter encoding, limits, ids and error codes.
//
// Request (client to daemon): u32 big-endian command_len (bytes after it), command_id, serial,
// parameter count, parameters. Response and unsolicited records: i32 length in host order,
// command_id, serial, error, parameter count, parameters. An integer is one i32; a string is an
// i32 byte length, the bytes, zero bytes up to a multiple of four.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dwp {

// Sizes and limits.
constexpr size_t kRecordBufferSize = 32768;   // both sides build and read records in this
constexpr size_t kClientStringBound = 32764;  // library: string start offset + length bound
constexpr size_t kDaemonStringBound = 16380;  // daemon: string start offset + length bound
constexpr size_t kMaxRecordLen = 16384;       // longest record the daemon reads (after its length)
constexpr size_t kRequestHeaderSize = 16;
constexpr size_t kResponseHeaderSize = 20;

struct RequestHeader {
  uint32_t command_len;  // big-endian
  int32_t command_id;
  int32_t serial;
  int32_t count;
};
static_assert(sizeof(RequestHeader) == kRequestHeaderSize, "request header is 4 words");

struct ResponseHeader {
  int32_t length;  // host order
  int32_t command_id;
  int32_t serial;
  int32_t error;
  int32_t count;
};
static_assert(sizeof(ResponseHeader) == kResponseHeaderSize, "response header is 5 words");

// Request ids.
enum RequestId : int32_t {
  DWP_REQUEST_QUERY_SIM_STATUS = 1,
  DWP_REQUEST_ENTER_SIM_PIN = 2,
  DWP_REQUEST_ENTER_SIM_PUK = 3,
  DWP_REQUEST_CHANGE_SIM_PIN = 4,
  DWP_REQUEST_SET_SIM_PIN_LOCK = 5,
  DWP_REQUEST_VENDOR_SIM = 6,
  DWP_REQUEST_SET_NETWORK_SELECTION_MODE = 51,
  DWP_REQUEST_QUERY_NETWORK_SELECTION_MODE = 52,
  DWP_REQUEST_SET_NETWORK_CONNECT_MODE = 53,
  DWP_REQUEST_QUERY_NETWORK_CONNECT_MODE = 54,
  DWP_REQUEST_SET_AUTO_PLMN_SELECT = 55,
  DWP_REQUEST_QUERY_PLMN_SELECT_MODE = 56,
  DWP_REQUEST_QUERY_OPERATOR = 57,
  DWP_REQUEST_QUERY_NETWORK_STATUS = 58,
  DWP_REQUEST_QUERY_PDP_ACTIVATE_STATUS = 60,
  DWP_REQUEST_QUERY_DATA_CALL_LIST = 61,
  DWP_REQUEST_QUERY_SIGNAL_STRENGTH = 62,
  DWP_REQUEST_SET_APN_PROFILE = 63,
  DWP_REQUEST_QUERY_APN_PROFILE = 64,
  DWP_REQUEST_SET_CURRENT_APN_PROFILE = 65,
  DWP_REQUEST_QUERY_CURRENT_APN_PROFILE = 66,
  DWP_REQUEST_SET_RADIO_POWER = 67,
  DWP_REQUEST_SHUT_DOWN_RADIO = 69,
  DWP_REQUEST_GET_IMEI = 157,
  DWP_REQUEST_BANDLOCK = 158,
  DWP_REQUEST_QUERY_BANDLOCK = 159,
  DWP_REQUEST_GET_ACCESS_PASSWORD_ID = 160,
  DWP_REQUEST_QUERY_AVAILABLE_NETWORKS = 301,
  DWP_REQUEST_SET_MANUAL_PLMN_SELECT = 302,
  DWP_REQUEST_SETUP_DATA_CALL = 309,
  DWP_REQUEST_DEACTIVATE_DATA_CALL = 310,
};

// Id ranges.
constexpr int32_t kAsyncIdFirst = 301;
constexpr int32_t kAsyncIdLast = 399;
constexpr int32_t kUnsolIdFirst = 400;

// Unsolicited ids.
enum UnsolId : int32_t {
  DWP_UNSOL_DATA_CONNECTION_STATE = 402,
  DWP_UNSOL_NETWORK_STATE_CHANGED = 403,
  DWP_UNSOL_SIGNAL_STRENGTH = 404,
  DWP_UNSOL_CONNECT_MODE_CHANGED = 407,
  DWP_UNSOL_VENDOR_1058 = 409,
};

// Daemon error codes (error word of a response).
enum DaemonError : int32_t {
  DWP_ERR_RADIO_NOT_AVAILABLE = 1001,
  DWP_ERR_PASSWORD_INCORRECT = 1002,
  DWP_ERR_RIL_15 = 1003,
  DWP_ERR_GENERIC = 1004,
};

// Library and writer result codes.
enum Result : int {
  DWP_OK = 0,
  DWP_E_NO_CONNECTION = -1,
  DWP_E_THREAD = -2,
  DWP_E_INVALID_ID = -3,
  DWP_E_TABLE_FULL = -4,
  DWP_E_TIMEOUT = -5,
  DWP_E_SHORT_WRITE = -6,
  DWP_E_WAIT = -7,
  DWP_E_NO_MEMORY = -8,
  DWP_E_TOO_MANY_ASYNC = -9,
  DWP_E_STRING_TOO_LONG = -10,
  DWP_E_SHORT_ANSWER = -11,
  DWP_E_WRONG_ID = -12,
  DWP_E_WRONG_COUNT = -13,
  DWP_E_STRING_OVER_BUFFER = -14,
};

// Separators of list texts packed into one string.
constexpr const char* kListFieldSep = "[,]";
constexpr const char* kListEntryEnd = "[;]";

// Words at any (unaligned) offset.
uint32_t get_be32(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);
int32_t get_le32(const uint8_t* p);
void put_le32(uint8_t* p, int32_t v);

// Bytes a string of len bytes takes: 4 + len rounded up to a multiple of four.
constexpr size_t string_size(size_t len) { return 4 + ((len + 3) & ~static_cast<size_t>(3)); }

// Writes an integer at offset; 4, or -10 when it does not fit cap.
int write_int(uint8_t* buf, size_t cap, size_t offset, int32_t value);
// Writes a string of len bytes at offset while offset + len stays at or below bound and the
// padded string fits cap; the bytes used (fill bytes zeroed), else -10 and nothing written.
int write_string(uint8_t* buf, size_t cap, size_t offset, const char* text, size_t len,
                 size_t bound);

// Reads the integer at offset of a record of rec_len bytes: 4, or -11 beyond the record.
int read_int(const uint8_t* rec, size_t rec_len, size_t offset, int32_t* out);
// Reads the string at offset: length 0 gives 4 (buffer untouched); a negative length or one
// whose padded bytes pass the record gives -11; a length of size or more gives -14; otherwise
// the text is copied and terminated and the bytes used are returned. A null buffer only skips.
int read_string(const uint8_t* rec, size_t rec_len, size_t offset, char* buf, size_t size);

// Sets the first word of a request of total bytes (big-endian total - 4).
void finish_request(uint8_t* rec, size_t total);
// Sets the first word of a response or unsolicited record of total bytes (host order total - 4).
void finish_response(uint8_t* rec, size_t total);

// Builder over a caller's buffer; a failed write leaves len as it was and sets failed.
struct RecordWriter {
  uint8_t* buf;
  size_t cap;
  size_t len;
  size_t string_bound;
  bool failed;
};
RecordWriter record_writer(uint8_t* buf, size_t cap, size_t start, size_t string_bound);
bool writer_put_int(RecordWriter* w, int32_t value);
bool writer_put_string(RecordWriter* w, const char* text, size_t len);
bool writer_put_cstring(RecordWriter* w, const char* text);  // null text: length 0

// Reader over one record; every read checks the record's length.
struct RecordCursor {
  const uint8_t* rec;
  size_t len;
  size_t off;
};
// 0 on success, else the read_int / read_string result.
int cursor_int(RecordCursor* c, int32_t* out);
int cursor_string(RecordCursor* c, char* buf, size_t size);

// Response header of a daemon record: {length, id, serial, error, count} with the length set
// from total. Returns kResponseHeaderSize.
size_t put_response_header(uint8_t* rec, int32_t command_id, int32_t serial, int32_t error,
                           int32_t count);

}  // namespace dwp
