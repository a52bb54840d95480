/* Fake per-phone telephony library for the proxy and line handler tests; compiled by the
 * tests into a shared object. With FAKE_LACKS_ENTRIES it has no tel_state_query and no
 * tel_ati_data_send. fake_* functions let the test script it and read what it was given. */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <tel/tel_api.h>

/* Plays a telephony library: the tel_* entries record their arguments in the single static g and
   answer with results scripted beforehand through the fake_* functions. That state lasts as long
   as the object stays loaded, so a test calls fake_reset first, then scripts, then lets the proxy
   call in, then reads back. Messages go the other way through fake_post, which depends on the post
   entry stored by tel_init. */
#define FAKE_REPLIES 16
#define FAKE_TEXT 512

struct fake_reply {
  char cmd[FAKE_TEXT];
  char reply[FAKE_TEXT];
  int32_t result;
  int hang; /* no answer: wait out the time-out */
};

static struct {
  int32_t init_result;
  int32_t data_result;
  int32_t init_calls;
  uint32_t acc_values[16];
  int32_t acc_count;
  uint32_t pri_flag;
  tel_msg_post_fn msg_post;
  int32_t chl_open_calls;
  int32_t data_calls;
  /* One byte longer than the longest stored payload, so a full 512 bytes still get their closing
     zero. */
  char last_data[FAKE_TEXT + 1];
  uint32_t last_data_channel;
  uint32_t last_timeout;
  uint32_t last_sync_channel;
  int32_t sync_calls;
  struct fake_reply replies[FAKE_REPLIES];
  int32_t reply_count;
  tel_ati_rsp_cb_fn callback;
} g;

/* All zero means success results, no scripted replies and no post entry. */
void fake_reset(void) { memset(&g, 0, sizeof(g)); }
void fake_set_init_result(int32_t r) { g.init_result = r; }
void fake_set_data_result(int32_t r) { g.data_result = r; }
int32_t fake_init_calls(void) { return g.init_calls; }
int32_t fake_acc_count(void) { return g.acc_count; }
/* An index outside 0 to 15 gives 0xFFFFFFFF. One inside but past acc_count can show a value of an
   earlier start, as tel_init resets only the count. */
uint32_t fake_acc_value(int32_t i) { return i >= 0 && i < 16 ? g.acc_values[i] : 0xFFFFFFFFu; }
uint32_t fake_pri_flag(void) { return g.pri_flag; }
int32_t fake_chl_open_calls(void) { return g.chl_open_calls; }
int32_t fake_data_calls(void) { return g.data_calls; }
const char* fake_last_data(void) { return g.last_data; }
uint32_t fake_last_data_channel(void) { return g.last_data_channel; }
uint32_t fake_last_timeout(void) { return g.last_timeout; }
uint32_t fake_last_sync_channel(void) { return g.last_sync_channel; }
int32_t fake_sync_calls(void) { return g.sync_calls; }
tel_ati_rsp_cb_fn fake_callback(void) { return g.callback; }

/* reply NULL: the command gets no answer until the time-out passes. */
void fake_add_reply(const char* cmd, const char* reply, int32_t result) {
  /* A seventeenth reply is dropped silently. */
  if (g.reply_count >= FAKE_REPLIES) return;
  struct fake_reply* r = &g.replies[g.reply_count++];
  /* Copies at most 511 characters and relies on the slot being zeroed for the terminator. */
  strncpy(r->cmd, cmd, FAKE_TEXT - 1);
  if (reply != NULL) strncpy(r->reply, reply, FAKE_TEXT - 1);
  /* An empty reply is different from NULL: it answers at once with no text and the given result. */
  r->hang = reply == NULL;
  r->result = result;
}

/* Posts a message through the post entry the daemon gave in tel_init. */
int32_t fake_post(uint32_t msg_id, void* data, uint32_t length) {
  if (g.msg_post == NULL) return -100;
  return g.msg_post(msg_id, data, length);
}

int32_t tel_init(tel_init_req_st* req) {
  /* Counted, and the request recorded, even when the scripted result is a failure. */
  g.init_calls++;
  g.acc_count = 0;
  /* Copies the values while the list exists, at most 16; a list 2 -> 0 leaves acc_count 2 and
     values 2, 0. */
  for (tel_access_node_st* n = req->access_list; n != NULL && g.acc_count < 16; n = n->next)
    g.acc_values[g.acc_count++] = n->value;
  g.pri_flag = req->pri_flag;
  g.msg_post = req->msg_post;
  return g.init_result;
}

int32_t tel_release(tel_release_req_st* req) {
  (void)req;
  return 0;
}

#ifndef FAKE_LACKS_ENTRIES
int32_t tel_state_query(tel_state_query_req_st* req, tel_state_query_rsp_st* rsp) {
  (void)req;
  rsp->state = TEL_STATE_UP;
  return 0;
}
#endif

int32_t tel_ati_chl_open(tel_ati_chl_req_st* req) {
  (void)req;
  g.chl_open_calls++;
  return 0;
}

int32_t tel_ati_chl_close(tel_ati_chl_req_st* req) {
  (void)req;
  return 0;
}

int32_t tel_ati_cb_reg(tel_ati_cb_reg_req_st* req) {
  g.callback = req->callback;
  return 0;
}

static void sleep_ms(uint32_t ms) {
  /* 1500 ms becomes 1 s and 500000000 ns, keeping the nanoseconds below one second. */
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int32_t sync_answer(const char* cmd, uint32_t length, uint32_t timeout_ms,
                           tel_ati_sync_rsp_st* rsp) {
  g.sync_calls++;
  g.last_timeout = timeout_ms;
  /* The answer for a command that no scripted reply matches. */
  const char* reply = "\r\nOK\r\n";
  int32_t result = 0;
  for (int32_t i = 0; i < g.reply_count; ++i) {
    struct fake_reply* r = &g.replies[i];
    /* Length and bytes must both match, so "AT" does not hit a reply for "ATI\r". The first match
       wins; a second reply for the same command is never reached. */
    if (strlen(r->cmd) != length || memcmp(r->cmd, cmd, length) != 0) continue;
    if (r->hang) {
      /* The wait is capped: a time-out of 60000 ms still returns after about 5 s. */
      sleep_ms(timeout_ms > 5000 ? 5000 : timeout_ms);
      if (rsp->buffer != NULL && rsp->size > 0) rsp->buffer[0] = '\0';
      return TEL_ERR_TIMEOUT;
    }
    reply = r->reply;
    result = r->result;
    break;
  }
  /* Also keeps size - 1 below from wrapping around at size 0. */
  if (rsp->buffer == NULL || rsp->size == 0) return result;
  if (strcmp(reply, "FILL") == 0) {
    memset(rsp->buffer, 'X', rsp->size); /* no terminator: the proxy adds one */
    return result;
  }
  size_t n = strlen(reply);
  /* Keeps room for the zero: a 32-byte buffer takes at most 31 characters of the reply. */
  if (n > rsp->size - 1) n = rsp->size - 1;
  memcpy(rsp->buffer, reply, n);
  rsp->buffer[n] = '\0';
  return result;
}

int32_t tel_ati_sync_cmd_send(tel_ati_sync_cmd_req_st* req, tel_ati_sync_rsp_st* rsp) {
  return sync_answer(req->command, req->length, req->timeout_ms, rsp);
}

int32_t tel_ati_sync_cmd_send_on_spec_channel(tel_ati_sync_chl_cmd_req_st* req,
                                              tel_ati_sync_rsp_st* rsp) {
  /* Set only here, so a plain synchronous send leaves the earlier channel in place. */
  g.last_sync_channel = req->channel_id;
  return sync_answer(req->command, req->length, req->timeout_ms, rsp);
}

#ifndef FAKE_LACKS_ENTRIES
int32_t tel_ati_data_send(tel_ati_data_req_st* req) {
  g.data_calls++;
  /* A longer payload is cut to 512 bytes; the terminator is added because the data comes with a
     length. */
  uint32_t n = req->length < FAKE_TEXT ? req->length : FAKE_TEXT;
  memcpy(g.last_data, req->data, n);
  g.last_data[n] = '\0';
  g.last_data_channel = req->channel_id;
  return g.data_result;
}
#endif
