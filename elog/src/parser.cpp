// Frame parser of the modem log channels: follows pf, hls and phy frames in both directions
// and reacts to the control messages that drive a capture.
#include <errno.h>
#include <string.h>

#include "elog/elog_engine.h"

namespace {

// Walks the bytes of one channel and direction through sync search, header, length check and
// payload, and acts on a few control messages on the way. The position within a frame lives in the
// up or down elog_parse_st, so a frame may be spread over several parse_pc_log calls. A finished
// header goes through take_header and then header_reactions, which runs timers and may open a
// save. Payload bytes are added to that save, and completion_reactions reads the copy once the
// frame ends. The save fields sit in pc_log_st and are shared by both directions. elog_parse_reset
// must run first, because it sets the sync bytes the search compares with.
enum : uint8_t { kSearch = 1, kMatch = 2, kHeader = 3, kLength = 4, kPayload = 5, kDone = 6 };

bool is_pf(uint32_t index) { return index == ELOG_PF || index == ELOG_PFM; }
bool is_hls(uint32_t index) { return index == ELOG_HLS; }

// Fixed save length of a message that is kept for its completion reaction, 0 for others.
uint32_t save_len_of(uint32_t index, const elog_parse_st* ps) {
  if (is_pf(index)) return ps->msg_id == PF_ACCESS_CNF ? 22 : 0;
  if (is_hls(index)) {
    if (ps->header[5] < 2) return 0;
    switch (ps->msg_id) {
      case HLS_RELEASE_CNF: return 26;
      case HLS_ACCESS_CNF: return 30;
      case HLS_ACCESS_IND: return 33;
      case HLS_SLEEP_CNF: return 34;
      default: return 0;
    }
  }
  return ps->msg_id == PHY_RELEASE_CNF || ps->msg_id == PHY_ACCESS_CNF ? 24 : 0;
}

// Appends payload up to the fixed length and drops the rest. With a fixed length of 30 and a
// 26-byte header already saved, a 10-byte piece is cut to 4. A further piece finds no room and is
// only logged.
void save_bytes(pc_log_st* r, const uint8_t* data, uint32_t n) {
  if (!r->will_save || r->catch_mode == 0) return;
  uint32_t limit = r->fixed_save_len < sizeof(r->saved_msg) ? r->fixed_save_len : sizeof(r->saved_msg);
  uint32_t room = limit > r->saved_len ? limit - r->saved_len : 0;
  if (n > room) {
    if (room == 0) {
      elog_engine_log("save-temp-buf is over fixed-len:%d. save-len:%d",
                      static_cast<int>(r->fixed_save_len), static_cast<int>(r->saved_len));
      return;
    }
    n = room;
  }
  memcpy(r->saved_msg + r->saved_len, data, n);
  r->saved_len += n;
}

// Runs as soon as the header is whole, before any payload is looked at. A release request is
// remembered and starts the response timer; the matching confirm stops that timer and starts the
// log-stop timer. For pf the request counts only in the up direction, for hls only when header
// byte 5 is at least 2.
void header_reactions(int32_t direction, pc_log_st* r, elog_parse_st* ps) {
  uint32_t index = r->index;
  bool release_req = false, release_cnf = false;
  if (is_pf(index)) {
    release_req = ps->msg_id == PF_RELEASE_REQ && direction == ELOG_DIR_UP;
    release_cnf = ps->msg_id == PF_RELEASE_CNF;
  } else if (is_hls(index)) {
    release_req = ps->msg_id == HLS_RELEASE_REQ && ps->header[5] >= 2;
    release_cnf = ps->msg_id == HLS_RELEASE_CNF;
  } else {
    release_req = ps->msg_id == PHY_RELEASE_REQ;
    release_cnf = ps->msg_id == PHY_RELEASE_CNF;
  }
  if (release_req) {
    __atomic_store_n(&r->is_rcv_release_req, 1u, __ATOMIC_RELEASE);
    createTimer(&r->req_response_timer, r->req_response_cb);
    setTimer(&r->req_response_timer, 2000, 1);
  }
  if (release_cnf) {
    // A confirm without an earlier request does not start the log-stop timer.
    if (__atomic_load_n(&r->is_rcv_release_req, __ATOMIC_ACQUIRE)) {
      createTimer(&r->log_stop_timer, r->log_stop_cb);
      setTimer(&r->log_stop_timer, 1000, 1);
    }
    // A handle of -1 means there is no response timer to delete.
    if (__atomic_load_n(&r->req_response_timer, __ATOMIC_ACQUIRE) != -1) {
      if (is_pf(index)) {
        elog_engine_log("rcv pf message:%lu. delete release-req response timer",
                        static_cast<unsigned long>(ps->msg_id));
      } else if (is_hls(index)) {
        elog_engine_log("rcv hls message:%lu. delete release-req response timer",
                        static_cast<unsigned long>(ps->msg_id));
      } else {
        elog_engine_log("rcv phy message:%lu. type_id:%d. delete release-req response timer",
                        static_cast<unsigned long>(ps->msg_id), static_cast<int>(index));
      }
      deleteTimer(&r->req_response_timer);
    }
  }
  uint32_t fixed = save_len_of(index, ps);
  if (fixed && r->catch_mode != 0) {
    uint32_t hs = elog_header_size(index);
    // A save starts clean: a frame shorter than its fixed length never hands an earlier
    // frame's bytes to a reaction.
    memset(r->saved_msg, 0, sizeof(r->saved_msg));
    r->fixed_save_len = fixed < sizeof(r->saved_msg) ? fixed : sizeof(r->saved_msg);
    // The header has already been consumed by the parser, so it is copied in here and save_bytes
    // continues behind it. For phy the 24 header bytes fill the whole fixed length at once.
    r->saved_len = hs < r->fixed_save_len ? hs : r->fixed_save_len;
    memcpy(r->saved_msg, ps->header, r->saved_len);
    r->will_save = 1;
  }
}

// Without a callback this counts as success. errno is copied before logging, since the log call
// could change it.
int32_t report_ts(uint32_t index, uint32_t ts) {
  if (g_elog_update_ts && g_elog_update_ts(index, ts) != 0) {
    int err = errno;
    elog_engine_log("treat update-timestamp failure error:%d-%s. type_id:%d.", err, strerror(err),
                    static_cast<int>(index));
    return -1;
  }
  return 0;
}

void treat_special_pf_msg(pc_log_st* r) {
  // The timestamp is read from bytes 9 to 12, so at least 13 saved bytes are needed. A frame that
  // ended early is refused here instead of yielding zeros as a time.
  if (r->fixed_save_len <= 8 || r->saved_len < 13) {
    elog_engine_log("treat_special_pf_msg Invalid parameter .");
    return;
  }
  uint32_t ts = elog_get_le32(r->saved_msg + 9);
  elog_engine_log("will send access-ack. fd:%d, type_id:%d.", __atomic_load_n(&r->fd, __ATOMIC_ACQUIRE),
                  static_cast<int>(r->index));
  // The acknowledge comes first, and if it fails neither the filter nor the timestamp is handled.
  if (sendModemRequest(r, ELOG_REQ_ACCESS_ACK, r->index) != 0) {
    int err = errno;
    elog_engine_log("send access-ack failure error:%d-%s. type_id:%d.", err, strerror(err),
                    static_cast<int>(r->index));
    return;
  }
  // Without a filter (none configured) the capture goes on; the header still gets the time.
  if (send_a_filter_file_to_modem(r, r->filter_path) != 0) {
    int err = errno;
    elog_engine_log("send filter-file failure error:%d-%s. type_id:%d.", err, strerror(err),
                    static_cast<int>(r->index));
  }
  report_ts(r->index, ts);
}

// Needs all 30 saved bytes: the timestamp is at 22 to 25, still inside the header, the result at
// 28 and the cause at 29. Cause 0 confirms the access and reports the time, cause 2 moves on to
// the next access code and informs the callback, and any other cause sends a release request. A
// nonzero return is logged by the caller.
int32_t treat_hls_access_cnf_msg(pc_log_st* r) {
  if (r->fixed_save_len <= 29 || r->saved_len < 30) {
    elog_engine_log("treat_hls_access_cnf_msg Invalid parameter .");
    return -1;
  }
  elog_set_access_result(r->saved_msg[28]);
  uint8_t cause = r->saved_msg[29];
  if (cause == 0) {
    __atomic_store_n(&r->access_confirmed, 1u, __ATOMIC_RELEASE);
    return report_ts(r->index, elog_get_le32(r->saved_msg + 22));
  }
  if (cause == 2) {
    elog_advance_access_code();
    if (g_elog_msg_treat) return g_elog_msg_treat(r->index, 8);
    return 0;
  }
  elog_engine_log("access-cnf error. will send release-req to modem. type_id:%d access_error_cause:%d",
                  static_cast<int>(r->index), cause);
  return sendModemRequest(r, ELOG_REQ_RELEASE, r->index);
}

void treat_hls_sleep_enable_cnf_msg(pc_log_st* r) {
  if (r->fixed_save_len <= 33 || r->saved_len < 30) {
    elog_engine_log("treat_hls_sleep_enable_cnf_msg Invalid parameter .");
    elog_engine_log("treat_hls_sleep_enable_cnf_msg return error. type_id:%d.",
                    static_cast<int>(r->index));
    return;
  }
  // Byte 29 tells whether the answer is about disabling (0) or enabling (1), and byte 28 is 0 on
  // success. These are the highest bytes read, which is why 30 saved bytes are enough although 34
  // are kept.
  uint8_t type = r->saved_msg[29], result = r->saved_msg[28];
  if (type == 0) {
    elog_engine_log(result == 0 ? "disable HLS sleep success ." : "disable HLS sleep failure .");
  } else if (type == 1) {
    elog_engine_log(result == 0 ? "enable HLS sleep success ." : "enable HLS sleep failure .");
  } else {
    elog_engine_log("unknown sleep type error. sleep_type:%d.", type);
  }
}

// Called when the last payload byte has been saved, while will_save is still set. Results of the
// reactions are logged at most; they do not stop the parsing.
void completion_reactions(pc_log_st* r, elog_parse_st* ps) {
  if (!r->will_save || r->catch_mode == 0) return;
  uint32_t index = r->index;
  if (is_pf(index)) {
    if (ps->msg_id == PF_ACCESS_CNF) treat_special_pf_msg(r);
  } else if (is_hls(index)) {
    if (ps->header[5] < 2) return;
    if (ps->msg_id == HLS_ACCESS_IND) {
      sendModemRequest(r, ELOG_REQ_ACCESS_IND_REPLY, index);
    } else if (ps->msg_id == HLS_ACCESS_CNF || ps->msg_id == HLS_SLEEP_CNF) {
      if (r->saved_len == 0) {
        elog_engine_log("treat_special_hls_msg Invalid parameter .");
      } else if (ps->msg_id == HLS_ACCESS_CNF) {
        if (treat_hls_access_cnf_msg(r) != 0) {
          elog_engine_log("treat_hls_access_cnf_msg return error. type_id:%d.",
                          static_cast<int>(index));
        }
      } else {
        treat_hls_sleep_enable_cnf_msg(r);
      }
    }
  } else if (ps->msg_id == PHY_ACCESS_CNF) {
    // The phy timestamp is the last four bytes of the 24-byte header, so no payload is needed for
    // it.
    if (r->fixed_save_len <= 23 || r->saved_len < 24) {
      elog_engine_log("treat_special_phy_msg Invalid parameter .");
      return;
    }
    report_ts(index, elog_get_le32(r->saved_msg + 20));
  }
}

// Does nothing until the whole sync pattern has matched, then hands over to the header state.
// counter holds the bytes seen since the search began, so a value above sync_len means other bytes
// came first: ten stray bytes before a 4-byte sync give 14. Such cases are logged the first time
// and then once per 102400 to keep the log small.
void identify_check(int32_t direction, pc_log_st* r, elog_parse_st* ps) {
  if (ps->match_pos < ps->sync_len) return;
  if (ps->counter > ps->sync_len) {
    ps->identify_err_count++;
    if (ps->identify_err_count == 1 || ps->identify_err_count % 102400 == 0) {
      elog_engine_log("222 idetify valid type until receive %lu bytes, need len:%d. direction:%d, "
                      "index:%d; IdentifyErrCount:%d.\n",
                      static_cast<unsigned long>(ps->counter), ps->sync_len, direction,
                      static_cast<int>(r->index), static_cast<int>(ps->identify_err_count));
    }
  }
  // The sync bytes were compared but not stored, so they are put at the front of the header.
  // match_pos stays at sync_len and becomes the write index for the next header byte.
  memcpy(ps->header, ps->sync, ps->sync_len);
  ps->counter = 0;
  ps->state = kHeader;
}

// frame_len is the size of the whole frame, header included, although each channel codes it
// differently. A pf length field of 13 gives 9 + 13 = 22, an hls field of 28 gives 30, and a phy
// field of 3 gives 24 + 2 * 3 = 30. done starts at the header size, so the payload state waits
// only for the difference.
void take_header(pc_log_st* r, elog_parse_st* ps) {
  const uint8_t* h = ps->header;
  uint32_t index = r->index;
  if (is_pf(index)) {
    ps->frame_len = 9u + elog_get_be16(h + 7);
    ps->msg_id = h[5];
  } else if (is_hls(index)) {
    ps->frame_len = elog_get_be16(h + 2) + 2u;
    ps->msg_id = elog_get_be32(h + 18);
  } else {
    ps->frame_len = 24u + 2u * elog_get_le16(h + 4);
    ps->msg_id = elog_get_le32(h + 16);
  }
  ps->done = elog_header_size(index);
}

}  // namespace

uint32_t elog_header_size(uint32_t index) {
  if (is_pf(index)) return 9;
  if (is_hls(index)) return 26;
  return 24;
}

void elog_parse_reset(pc_log_st* r) {
  elog_parse_st* states[2] = {&r->up_parse, &r->down_parse};
  for (elog_parse_st* ps : states) {
    // This leaves state at 0, which is none of the named states; the default branch of
    // parse_pc_log turns it into kSearch without consuming a byte.
    memset(ps, 0, sizeof(*ps));
    if (is_pf(r->index)) {
      ps->sync[0] = 0xB9;
      ps->sync_len = 1;
    } else if (is_hls(r->index)) {
      ps->sync[0] = 0xF3;
      ps->sync[1] = 0x64;
      ps->sync_len = 2;
    } else {
      const uint8_t s[4] = {0xF4, 0x64, 0xF3, 0x64};
      memcpy(ps->sync, s, 4);
      ps->sync_len = 4;
    }
  }
}

// Returns -1 only for bad arguments; an unfinished frame is normal and returns 0. Branches that
// leave pos alone let the next state look at the same byte.
int32_t parse_pc_log(int32_t direction, pc_log_st* r, const uint8_t* data, uint32_t len) {
  if (!data || !r || len == 0) {
    ELOG_FAIL_LINE(-1);
    elog_engine_log("%d, %d, %d", data == nullptr, r == nullptr, len == 0);
    return -1;
  }
  if ((direction != ELOG_DIR_UP && direction != ELOG_DIR_DOWN) || r->index > 4) {
    ELOG_FAIL_LINE(-1);
    return -1;
  }
  elog_parse_st* ps = direction == ELOG_DIR_UP ? &r->up_parse : &r->down_parse;
  uint32_t hs = elog_header_size(r->index);
  uint32_t pos = 0;
  while (pos < len) {
    uint8_t b = data[pos];
    switch (ps->state) {
      case kSearch:
        ps->counter++;
        if (b == ps->sync[0]) {
          ps->state = kMatch;
          ps->match_pos = 1;
          identify_check(direction, r, ps);
        }
        pos++;
        break;
      case kMatch:
        ps->counter++;
        if (ps->match_pos < ps->sync_len && b == ps->sync[ps->match_pos]) {
          ps->match_pos++;
          identify_check(direction, r, ps);
        } else {
          ps->state = kSearch;
          ps->match_pos = 0;
        }
        pos++;
        break;
      case kHeader:
        // The pf sync is a single byte, so the second byte must be 0x01 to confirm it. The refused
        // byte is not consumed, because it may itself begin a frame: in B9 B9 01 the second B9 is
        // searched again and matches.
        if (is_pf(r->index) && ps->match_pos == 1 && b != 0x01) {
          ps->identify_err_count++;
          ps->state = kSearch;
          ps->match_pos = 0;
          ps->counter = 0;
          break;
        }
        ps->header[ps->match_pos++] = b;
        pos++;
        if (ps->match_pos >= hs) {
          take_header(r, ps);
          header_reactions(direction, r, ps);
          ps->state = kLength;
        }
        break;
      case kLength:
        // A length below the header the frame already has is a false sync, like length 0.
        if (ps->frame_len == 0 || ps->frame_len < hs) {
          elog_engine_log("m_nLoadLen is zero, data error will recheck head");
          ps->state = kSearch;
          ps->match_pos = 0;
        } else {
          ps->state = kPayload;
        }
        break;
      case kPayload: {
        uint32_t remaining = ps->frame_len > ps->done ? ps->frame_len - ps->done : 0;
        uint32_t rest = len - pos;
        // The frame goes on in a later call. With frame_len 22 and done 9, a rest of 5 bytes moves
        // done to 14, and the next call still wants 8.
        if (rest < remaining) {
          ps->done += rest;
          save_bytes(r, data + pos, rest);
          return 0;
        }
        save_bytes(r, data + pos, remaining);
        ps->done = ps->frame_len;
        completion_reactions(r, ps);
        // Cleared only after the reactions, which test it, and before the next frame, whose
        // payload must not be added to this save.
        r->will_save = 0;
        pos += remaining;
        ps->state = kDone;
        break;
      }
      // Reached after a finished frame and after a reset. Zeroing counter makes the stray-byte
      // count start at the frame's end.
      default:
        ps->state = kSearch;
        ps->match_pos = 0;
        ps->counter = 0;
        break;
    }
  }
  return 0;
}
