// Local AT^ command table, dispatcher and the command handlers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "dvq_fs.h"
#include "tavd/at_param.h"

typedef int (*dvq_set_fn)(const char* params);
typedef int (*dvq_get_fn)(void);

struct dvq_at_row_st {
  const char* name;
  dvq_set_fn set;
  dvq_get_fn query;
  dvq_get_fn test;
};

// The table, ended by a row with a null name.
extern const dvq_at_row_st g_dvq_at_table[];

// 0 answered locally, 1 local command to pass on, -1 not a local command.
int at_handle_dispatch_process(const char* line, int len);

// Replies.
extern const char kDvqOk[];
extern const char kDvqCme100[];
extern const char kDvqCme101[];
extern const char kDvqCme102[];
extern const char kDvqCme103[];
// Replies with the CME error code (100..103).
int dvq_reply_cme(int code);

// Parameter helpers over a set handler's text.
int dvq_param_count(const char* params);
// Parses with the format letters of the AT parameter parser; 0 or -1.
int dvq_parse(const char* params, const char* format, ...);
bool dvq_parse_one_int(const char* params, int32_t* value);
// One digit 0..max stored in a property, then "sync", 1 s and OK. Not one parameter: 1 (pass
// on); a bad or out-of-range number: -1 without a reply (range_log logged).
int dvq_set_digit_property(const char* params, int max, const char* key, const char* range_log,
                           const char* sync_log);

// Handlers (set: params text; query/test: none). Result 1 = pass the line on.
int dvq_at_netifcfg_set(const char*);
int dvq_at_netifcfg_read(void);
int dvq_at_maccfg_set(const char*);
int dvq_at_maccfg_read(void);
int dvq_at_rndisctl_set(const char*);
int dvq_at_rndisctl_read(void);
int dvq_at_ipctl_set(const char*);
int dvq_at_ipctl_read(void);
int dvq_at_dhcpset_set(const char*);
int dvq_at_dhcpset_read(void);
int dvq_at_dhdrset_set(const char*);
int dvq_at_dhdrset_read(void);

int dvq_at_elfun_set(const char*);
int dvq_at_elfun_read(void);
int dvq_at_elcfgul_set(const char*);
int dvq_at_elcfgul_read(void);
int dvq_at_aplfun_set(const char*);
int dvq_at_aplfun_read(void);
int dvq_at_vcomfun_set(const char*);
int dvq_at_vcomfun_read(void);
int dvq_at_tempctl_set(const char*);
int dvq_at_tempctl_read(void);
int dvq_at_rmtctl_set(const char*);
int dvq_at_rmtctl_read(void);

int dvq_at_ktmfun_set(const char*);
int dvq_at_powerctl_set(const char*);
int dvq_at_dtset_set(const char*);
int dvq_at_dtset_read(void);
int dvq_at_dgmr_read(void);
int dvq_at_dfgmr_read(void);
int dvq_at_recovset_set(const char*);
int dvq_at_apsleep_set(const char*);
int dvq_at_baudcfg_set(const char*);
int dvq_at_baudcfg_read(void);
int dvq_send_sleep_request(void);
int set_uart_rate(int fd, uint32_t speed);
int get_uart_rate(int fd, uint32_t* speed);

int dvq_at_rcvrctl_set(const char*);
int dvq_at_rcvr_read(void);
int dvq_at_damr_set(const char*);
int dvq_at_uartsend_set(const char*);

// OTA broadcast record, sent and received whole.
struct dvq_ota_record_st {
  int32_t type;
  char head[12];
  char sip[32];
  char dip[32];
  char value[1024];
};
static_assert(sizeof(dvq_ota_record_st) == 1104, "OTA record is 1104 bytes");
int dvq_ota_send_to_socket(const dvq_ota_record_st* request, char* answer, size_t answer_size);
int dvq_udp_content_send_to_socket(const char* text, int len, int port);
