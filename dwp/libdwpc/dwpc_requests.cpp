// libdwpc request functions: each builds one request record, sends it on the synchronous or
// asynchronous path and unpacks the answer.
#include <dwp/dwp_records.h>

#include <cstring>
#include <vector>

#include "dwpc_internal.h"

namespace {

// One request record under construction, in a 32768-byte buffer of its own.
struct Request {
  // The same buffer carries the request out and the answer back: after a send, word() and
  // readStrings read the answer from here, and the request's own bytes are no longer needed.
  std::vector<uint8_t> buf;
  // Next free byte, which is also the record's total size so far. It starts at 16, behind the four
  // head words.
  int off;
  int count;
  // First failure of writeString, or 0. Once it is set the put functions do nothing, so a caller
  // can chain them and the code is tested once, before sending.
  int error;

  // Only the id (word 1) is known here; words 0 and 3 wait for finish, because they depend on the
  // parameters.
  Request(int32_t id) : buf(dwp::kRecordBufferSize, 0), off(16), count(0), error(0) {
    dwp::put_le32(buf.data() + 4, id);
  }
  // An integer takes one word: the first one goes to bytes 16 to 19 and moves off to 20.
  void putInt(int32_t v) {
    if (error != 0) return;
    dwp::put_le32(buf.data() + off, v);
    off += 4;
    ++count;
  }
  // writeString gives the bytes it used or a negative code. On failure off and count stay as they
  // were and the code is kept in error.
  void putString(const char* s) {
    if (error != 0) return;
    int r = writeString(buf.data(), off, s);
    if (r < 0) {
      error = r;
      return;
    }
    off += r;
    ++count;
  }
  // Sets the count and command_len; the record's total size.
  int finish() {
    // Word 3 holds the number of parameters. A request with one integer ends with count 1 and a
    // total size of 20.
    dwp::put_le32(buf.data() + 12, count);
    dwp::finish_request(buf.data(), static_cast<size_t>(off));
    return off;
  }
  uint8_t* data() { return buf.data(); }
  // Word at byte 4 * index. In an answer, word 0 is the length, word 4 the parameter count and
  // word 5 the first parameter, so read parameters only after the head has been checked.
  int32_t word(int index) const { return dwp::get_le32(buf.data() + 4 * index); }
};

// Sends synchronously and checks the head; 0 or the failure.
int call(Request* r, int32_t id, int answerCount) {
  // A parameter that could not be written stops the request here, before anything is sent.
  if (r->error != 0) return r->error;
  int len = r->finish();
  int rc = sendSocketRequest(r->data(), len);
  // After a failed send the buffer is not taken for an answer, so the head check is skipped.
  if (rc != 0) return rc;
  return checkResponseHead(r->data(), id, answerCount);
}

// A parameter error returns before the send function sees cb. The Request is a local of the
// calling function and ends with it, while the answer comes later through cb.
int callAsync(Request* r, dwpc_callback cb) {
  if (r->error != 0) return r->error;
  int len = r->finish();
  return sendSocketRequestAsyn(r->data(), len, cb);
}

// The answer must carry exactly one parameter. *out is written only on success; with a null out
// the request still goes to the daemon and the value is dropped.
int queryInt(int32_t id, int* out) {
  Request r(id);
  int rc = call(&r, id, 1);
  if (rc != 0) return rc;
  if (out != nullptr) *out = r.word(5);
  return 0;
}

// The value is sent as given, without a range check here. The answer is expected to have no
// parameters.
int setInt(int32_t id, int value) {
  Request r(id);
  r.putInt(value);
  return call(&r, id, 0);
}

// Sends the bare 16-byte head with a parameter count of 0.
int command(int32_t id) {
  Request r(id);
  return call(&r, id, 0);
}

// Reads strings at the answer's parameters into (buffer, size) pairs; the record length must be
// 16 plus the string bytes.
int readStrings(const Request& r, char* const* bufs, const int* sizes, int n) {
  // Answer strings start behind five head words, one more than in a request, hence 20 and not 16.
  int off = 20;
  for (int i = 0; i < n; ++i) {
    // Emptied first, so that a failed read does not leave the caller's old text in this buffer.
    // Buffers before it keep their new text, those after it are not touched.
    if (bufs[i] != nullptr && sizes[i] > 0) bufs[i][0] = '\0';
    int got = readString(r.buf.data(), off, bufs[i], sizes[i]);
    if (got < 0) return got;
    // got is the space the string takes in the record, so off lands on the next string.
    off += got;
  }
  // The length word does not count itself. With 24 bytes of strings off ends at 44 and word 0 must
  // be 40. The test comes last, so the buffers are already filled when it fails.
  if (r.word(0) != off - 4) return dwp::DWP_E_SHORT_ANSWER;
  return 0;
}

// One string is read as arrays of length one. If the call fails, buffer is left as it was.
int queryString(int32_t id, char* buffer, int size) {
  Request r(id);
  int rc = call(&r, id, 1);
  if (rc != 0) return rc;
  return readStrings(r, &buffer, &size, 1);
}

// The flag two, not a null test on b, decides whether a second parameter is sent; a null b with
// two set is still handed to writeString.
int setStrings(int32_t id, const char* a, const char* b = nullptr, bool two = false) {
  Request r(id);
  r.putString(a);
  if (two) r.putString(b);
  return call(&r, id, 0);
}

// The SIM functions give the tries also with 1002.
int simCall(Request* r, int32_t id, int* tries) {
  // Same steps as call(), written out because the answer has to be read even when the head check
  // reports the wrong code.
  if (r->error != 0) return r->error;
  int len = r->finish();
  int rc = sendSocketRequest(r->data(), len);
  if (rc != 0) return rc;
  rc = checkResponseHead(r->data(), id, 1);
  // With result 1002 the count and length are tested here before word 5 is used. The length must
  // be at least 20: the 16 head bytes after the length word plus 4 for the integer.
  if ((rc == 0 || rc == dwp::DWP_ERR_PASSWORD_INCORRECT) && r->word(4) >= 1 &&
      r->word(0) >= 20 && tries != nullptr)
    *tries = r->word(5);
  // The caller still gets 1002 when *tries has been written.
  return rc;
}

int asyncNoParams(int32_t id, dwpc_callback cb) {
  Request r(id);
  return callAsync(&r, cb);
}

}  // namespace

extern "C" {

// ---- query one integer ----
int dwpc_request_query_sim_status(int* v) { return queryInt(1, v); }
// Set and query ids come in neighbouring pairs with the setters below, the query one higher: 51
// and 52, 53 and 54, 65 and 66, 110 to 115, 158 and 159.
int dwpc_request_query_network_selection_mode(int* v) { return queryInt(52, v); }
int dwpc_request_query_network_connect_mode(int* v) { return queryInt(54, v); }
int dwpc_request_query_plmn_select_mode(int* v) { return queryInt(56, v); }
int dwpc_request_query_pdp_activate_status(int* v) { return queryInt(60, v); }
int dwpc_request_query_current_apn_profile(int* v) { return queryInt(66, v); }
int dwpc_request_query_bandlock(int* v) { return queryInt(159, v); }
int dwpc_request_sms_is_sending(int* v) { return queryInt(101, v); }
int dwpc_request_query_sms_acknowledge(int* v) { return queryInt(111, v); }
int dwpc_request_query_sms_send_auto_retry(int* v) { return queryInt(113, v); }
int dwpc_request_query_sms_storage(int* v) { return queryInt(115, v); }
int dwpc_request_query_sms_remain_space_on_sim(int* v) { return queryInt(117, v); }
int dwpc_request_query_battery_status(int* v) { return queryInt(151, v); }
int dwpc_request_query_battery_level(int* v) { return queryInt(152, v); }
int dwpc_request_query_battery_scale(int* v) { return queryInt(153, v); }

// ---- set one integer ----
int dwpc_request_set_network_selection_mode(int v) { return setInt(51, v); }
int dwpc_request_set_network_connect_mode(int v) { return setInt(53, v); }
int dwpc_request_set_current_apn_profile(int v) { return setInt(65, v); }
int dwpc_request_set_radio_power_on(int v) { return setInt(67, v); }
int dwpc_request_bandlock(int v) { return setInt(158, v); }
int dwpc_request_delete_sms_on_phone(int v) { return setInt(106, v); }
int dwpc_request_delete_sms_on_sim(int v) { return setInt(107, v); }
int dwpc_request_sms_acknowledge(int v) { return setInt(110, v); }
int dwpc_request_set_sms_send_auto_retry(int v) { return setInt(112, v); }
int dwpc_request_set_sms_storage(int v) { return setInt(114, v); }
int dwpc_request_set_sms_read(int v) { return setInt(116, v); }

// ---- commands ----
int dwpc_request_set_auto_plmn_select(void) { return command(55); }
int dwpc_request_shut_down_radio(void) { return command(69); }
// The choice is made by the command id and not by a parameter: any value but 0 sends 59, and 0
// sends 68.
int dwpc_request_set_pdp_activate(int activate) { return command(activate != 0 ? 59 : 68); }
int dwpc_request_abort_query_sms_on_inbox(void) { return command(102); }
int dwpc_request_abort_query_sms_on_outbox(void) { return command(103); }
int dwpc_request_abort_query_sms_on_sentbox(void) { return command(104); }
int dwpc_request_abort_query_sms_on_draftbox(void) { return command(105); }
int dwpc_request_set_factory_reset(void) { return command(155); }
int dwpc_request_set_system_reboot(void) { return command(156); }

// ---- query one string ----
int dwpc_request_query_apn_profile(char* b, int n) { return queryString(64, b, n); }
int dwpc_request_get_imei(char* b, int n) { return queryString(157, b, n); }
// This pair runs the other way round: the query is 160 and the setter 161.
int dwpc_request_get_access_password_id(char* b, int n) { return queryString(160, b, n); }
int dwpc_request_query_sms_center_number(char* b, int n) { return queryString(109, b, n); }

// ---- set strings ----
int dwpc_request_set_access_password_id(const char* t) { return setStrings(161, t); }
int dwpc_request_set_sms_center_number(const char* t) { return setStrings(108, t); }
int dwpc_request_set_system_update(const char* t) { return setStrings(154, t); }
int dwpc_request_save_sms_on_draftbox(const char* a, const char* b) {
  return setStrings(118, a, b, true);
}
int dwpc_request_send_sms(const char* a, const char* b) { return setStrings(119, a, b, true); }

// ---- SIM codes ----
int dwpc_request_enter_sim_pin(const char* pin, int* tries) {
  // The id is given twice, to the record and to simCall, and both must agree because the answer's
  // head is checked against the second one.
  Request r(2);
  r.putString(pin);
  return simCall(&r, 2, tries);
}
int dwpc_request_enter_sim_puk(const char* puk, const char* new_pin, int* tries) {
  // The order of the put calls is the order in the record: first the unblocking code, then the new
  // PIN.
  Request r(3);
  r.putString(puk);
  r.putString(new_pin);
  return simCall(&r, 3, tries);
}
int dwpc_request_change_sim_pin(const char* old_pin, const char* new_pin, int* tries) {
  Request r(4);
  r.putString(old_pin);
  r.putString(new_pin);
  return simCall(&r, 4, tries);
}
int dwpc_request_enable_sim_pin(int enable, const char* pin, int* tries) {
  Request r(5);
  // The integer precedes the string here, so the PIN starts at byte 20 instead of 16.
  r.putInt(enable);
  r.putString(pin);
  return simCall(&r, 5, tries);
}

// ---- others ----
int dwpc_request_query_network_operator(char* long_name, int long_size, char* short_name,
                                        int short_size, char* numeric, int numeric_size) {
  Request r(57);
  int rc = call(&r, 57, 3);
  if (rc != 0) return rc;
  // The two arrays run in parallel and follow the order of the strings in the answer; change them
  // together.
  char* const bufs[3] = {long_name, short_name, numeric};
  const int sizes[3] = {long_size, short_size, numeric_size};
  return readStrings(r, bufs, sizes, 3);
}

int dwpc_request_query_network_status(int* registration, int* second, int* third,
                                      int* radio_technology) {
  Request r(58);
  int rc = call(&r, 58, 4);
  if (rc != 0) return rc;
  // Four integers in words 5 to 8. Each pointer may be null, which skips that value alone.
  if (registration) *registration = r.word(5);
  if (second) *second = r.word(6);
  if (third) *third = r.word(7);
  if (radio_technology) *radio_technology = r.word(8);
  return 0;
}

int dwpc_request_query_pdp_info(char* address, int address_size, char* dns1, int dns1_size,
                                char* dns2, int dns2_size) {
  Request r(61);
  int rc = call(&r, 61, 3);
  if (rc != 0) return rc;
  char* const bufs[3] = {address, dns1, dns2};
  const int sizes[3] = {address_size, dns1_size, dns2_size};
  return readStrings(r, bufs, sizes, 3);
}

int dwpc_request_query_signalstrength(int* level, int* value) {
  Request r(62);
  int rc = call(&r, 62, 2);
  if (rc != 0) return rc;
  if (level) *level = r.word(5);
  if (value) *value = r.word(6);
  return 0;
}

int dwpc_request_set_apn_profile(int index, const char* label, const char* user,
                                 const char* password, const char* apn, int protocol) {
  // Six parameters in fixed order, an integer at each end. If, say, user cannot be written, the
  // later puts do nothing and call() returns that error without sending.
  Request r(63);
  r.putInt(index);
  r.putString(label);
  r.putString(user);
  r.putString(password);
  r.putString(apn);
  r.putInt(protocol);
  return call(&r, 63, 0);
}

// ---- asynchronous ----
int dwpc_request_search_plmn_async(dwpc_callback cb) { return asyncNoParams(301, cb); }

int dwpc_request_plmn_select_async(int mode, const char* first, const char* second,
                                   const char* third, int act, dwpc_callback cb) {
  // Five parameters: mode, three strings, act. The strings vary in size, so the place of act
  // depends on them.
  Request r(302);
  r.putInt(mode);
  r.putString(first);
  r.putString(second);
  r.putString(third);
  r.putInt(act);
  return callAsync(&r, cb);
}

int dwpc_request_set_pdp_activate_async(int activate, dwpc_callback cb) {
  // As in the synchronous function the id carries the choice, here 309 for any value but 0 and 310
  // for 0.
  return asyncNoParams(activate != 0 ? 309 : 310, cb);
}

int dwpc_request_send_sms_async(const char* number, const char* text, dwpc_callback cb) {
  Request r(303);
  r.putString(number);
  r.putString(text);
  return callAsync(&r, cb);
}

// The four box queries 304 to 307 stand in the same order as their abort commands 102 to 105,
// which go out synchronously.
int dwpc_request_query_sms_on_inbox_async(dwpc_callback cb) { return asyncNoParams(304, cb); }
int dwpc_request_query_sms_on_outbox_async(dwpc_callback cb) { return asyncNoParams(305, cb); }
int dwpc_request_query_sms_on_sentbox_async(dwpc_callback cb) { return asyncNoParams(306, cb); }
int dwpc_request_query_sms_on_draftbox_async(dwpc_callback cb) { return asyncNoParams(307, cb); }

int dwpc_request_delete_sms_on_sim_async(int index, dwpc_callback cb) {
  Request r(308);
  r.putInt(index);
  return callAsync(&r, cb);
}

}  // extern "C"
