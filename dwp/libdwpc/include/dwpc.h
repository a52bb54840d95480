// libdwpc: client library of the telephony daemon dwps ("/tmp/dwp_socket_server").
// Results: 0, a library code (-1 to -14, dwp::Result) or a daemon error code (1001 to 1004).
#pragma once

#include <stdint.h>

extern "C" {

// Called with the record's first parameter word (valid only during the call) or null, and 0 or
// an error code. The search answer (301) passes its text instead.
typedef void (*dwpc_callback)(void* parameters, int result);

int dwpc_init(void);
// The callback gets a pointer that ends with the call, so it must copy what it wants to keep.
int dwpc_register_unsol_callback(int command_id, dwpc_callback callback);

// Core (record buffers of 32768 bytes).
int sendSocketRequest(uint8_t* record, int length);
// length is the size of the whole record including its length word, as for sendSocketRequest. The
// record must be complete, with id, count and length filled in.
int sendSocketRequestAsyn(uint8_t* record, int length, dwpc_callback callback);
// count is the number of parameters the caller expects, for example 1 for an integer query and 0
// for a setter. A daemon error such as 1002 comes back as the result.
int checkResponseHead(const uint8_t* answer, int command_id, int count);
// Gives the number of bytes used in the record, to be added to offset for the next parameter, or a
// negative library code.
int writeString(uint8_t* record, int offset, const char* text);
// Gives the bytes the string takes in the answer, to be added to offset for the next string, or a
// negative library code. The first string of an answer is at offset 20.
int readString(const uint8_t* answer, int offset, char* buffer, int size);

// Query one integer.
int dwpc_request_query_sim_status(int* value);
// For all integer queries: value is written only when the result is 0, and may be null if just the
// result matters.
int dwpc_request_query_network_selection_mode(int* value);
int dwpc_request_query_network_connect_mode(int* value);
int dwpc_request_query_plmn_select_mode(int* value);
int dwpc_request_query_pdp_activate_status(int* value);
int dwpc_request_query_current_apn_profile(int* value);
int dwpc_request_query_bandlock(int* value);
int dwpc_request_sms_is_sending(int* value);
int dwpc_request_query_sms_acknowledge(int* value);
int dwpc_request_query_sms_send_auto_retry(int* value);
int dwpc_request_query_sms_storage(int* value);
int dwpc_request_query_sms_remain_space_on_sim(int* value);
int dwpc_request_query_battery_status(int* value);
int dwpc_request_query_battery_level(int* value);
int dwpc_request_query_battery_scale(int* value);

// Set one integer.
int dwpc_request_set_network_selection_mode(int value);
// The setters pass value on unchecked; a result of 0 means that the daemon's answer passed the
// head check.
int dwpc_request_set_network_connect_mode(int value);
int dwpc_request_set_current_apn_profile(int value);
int dwpc_request_set_radio_power_on(int value);
int dwpc_request_bandlock(int value);
int dwpc_request_delete_sms_on_phone(int value);
int dwpc_request_delete_sms_on_sim(int value);
int dwpc_request_sms_acknowledge(int value);
int dwpc_request_set_sms_send_auto_retry(int value);
int dwpc_request_set_sms_storage(int value);
int dwpc_request_set_sms_read(int value);

// Commands without parameters.
int dwpc_request_set_auto_plmn_select(void);
int dwpc_request_shut_down_radio(void);
// Any value but 0 activates, 0 deactivates; these are two different commands to the daemon.
int dwpc_request_set_pdp_activate(int activate);
int dwpc_request_abort_query_sms_on_inbox(void);
int dwpc_request_abort_query_sms_on_outbox(void);
int dwpc_request_abort_query_sms_on_sentbox(void);
int dwpc_request_abort_query_sms_on_draftbox(void);
int dwpc_request_set_factory_reset(void);
int dwpc_request_set_system_reboot(void);

// Query one string.
int dwpc_request_query_apn_profile(char* buffer, int size);
// For the string queries: size is the full size of buffer. The buffer stays as it was if the
// request itself fails, and is emptied before the text is read into it.
int dwpc_request_get_imei(char* buffer, int size);
int dwpc_request_get_access_password_id(char* buffer, int size);
int dwpc_request_query_sms_center_number(char* buffer, int size);

// Set strings.
int dwpc_request_set_access_password_id(const char* text);
int dwpc_request_set_sms_center_number(const char* text);
int dwpc_request_set_system_update(const char* text);
// Both texts are sent as parameters, number first. Passing null for one does not leave it out of
// the record.
int dwpc_request_save_sms_on_draftbox(const char* number, const char* text);
int dwpc_request_send_sms(const char* number, const char* text);

// SIM codes; *tries is written when the result is 0 or 1002.
int dwpc_request_enter_sim_pin(const char* pin, int* tries);
// The unblocking code comes before the new PIN; swapped arguments would be sent as they are.
int dwpc_request_enter_sim_puk(const char* puk, const char* new_pin, int* tries);
int dwpc_request_change_sim_pin(const char* old_pin, const char* new_pin, int* tries);
// enable is sent unchanged as the first parameter, ahead of the PIN.
int dwpc_request_enable_sim_pin(int enable, const char* pin, int* tries);

// Others.
int dwpc_request_query_network_operator(char* long_name, int long_size, char* short_name,
                                        int short_size, char* numeric, int numeric_size);
// Any of the four pointers may be null; nothing is written unless the result is 0.
int dwpc_request_query_network_status(int* registration, int* second, int* third,
                                      int* radio_technology);
// The texts are unpacked in argument order, so after an error in a later one the earlier buffers
// may already hold new text.
int dwpc_request_query_pdp_info(char* address, int address_size, char* dns1, int dns1_size,
                                char* dns2, int dns2_size);
int dwpc_request_query_signalstrength(int* level, int* value);
// All six values go out in one request; there is no way to change a single field and keep the
// others.
int dwpc_request_set_apn_profile(int index, const char* label, const char* user,
                                 const char* password, const char* apn, int protocol);

// Asynchronous requests.
int dwpc_request_search_plmn_async(dwpc_callback callback);
// For the asynchronous requests: the return value covers building and sending the request, while
// the daemon's answer goes to callback. If a text cannot be written, the function returns the
// error and nothing is sent.
int dwpc_request_plmn_select_async(int mode, const char* first, const char* second,
                                   const char* third, int act, dwpc_callback callback);
int dwpc_request_set_pdp_activate_async(int activate, dwpc_callback callback);
int dwpc_request_send_sms_async(const char* number, const char* text, dwpc_callback callback);
int dwpc_request_query_sms_on_inbox_async(dwpc_callback callback);
int dwpc_request_query_sms_on_outbox_async(dwpc_callback callback);
int dwpc_request_query_sms_on_sentbox_async(dwpc_callback callback);
int dwpc_request_query_sms_on_draftbox_async(dwpc_callback callback);
int dwpc_request_delete_sms_on_sim_async(int index, dwpc_callback callback);

}  // extern "C"
