// KQ+ request dispatch over a command table, and the reply forms.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kq/kq.h"

void kq_buf_clear(kq_buf_st* b) { memset(b, 0, sizeof(*b)); }

int32_t send_rsp(int fd, kq_buf_st* rsp) {
  if (fd < 0 || !rsp || rsp->count == 0) return ERR_INVALID_PARAM;
  ssize_t w = write(fd, rsp->text, rsp->count);
  if (w != rsp->count)
    KQ_LOGE("write not completed: to write(%d) != written(%d)", rsp->count, static_cast<int>(w));
  return 0;
}

int32_t send_rsp_ok(int fd, kq_buf_st* rsp) {
  if (!rsp) return ERR_INVALID_PARAM;
  int n = snprintf(rsp->text, 199, "\r\nOK\r\n");
  rsp->count = static_cast<uint16_t>(n);
  return send_rsp(fd, rsp);
}

int32_t send_rsp_err(int fd, kq_buf_st* rsp, long code) {
  if (!rsp) return ERR_INVALID_PARAM;
  int n = snprintf(rsp->text, 199, "\r\nERROR: %ld\r\n", code);
  rsp->count = static_cast<uint16_t>(n);
  return send_rsp(fd, rsp);
}

int32_t kq_dispatch_req(int fd, kq_buf_st* req, kq_buf_st* rsp, const kq_cmd_st* table) {
  if (fd < 0 || !req || !rsp || !table) return ERR_INVALID_PARAM;
  kq_request_st r;
  int kind = kq_parse_request(req->text, &r);
  if (kind == KQ_PARSE_AT) return send_rsp_ok(fd, rsp);
  if (kind != KQ_PARSE_CALL) return send_rsp_err(fd, rsp, -1);
  const kq_cmd_st& row = table[r.row];
  kq_handler_fn fn = r.call == KQ_CALL_READ ? row.read : r.call == KQ_CALL_TEST ? row.test : row.set;
  if (!fn) return send_rsp_err(fd, rsp, -1);
  return fn(fd, req, rsp, r.arg);
}
