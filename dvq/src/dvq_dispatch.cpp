// Local AT^ command table and dispatcher.
#include <stdarg.h>
#include <string.h>

#include <string>

#include <cutils/properties.h>

#include "dvq_handlers.h"
#include "dvq_log.h"
#include "dvq_service.h"
#include "dvq_text.h"
#include "tavd/at_param.h"

// Routes one AT^ line to its handler and gives the handlers their reply texts and parsing helpers.
// The dispatcher classifies the line, finds its name in the table and calls the set, query or test
// function of that row. It returns -1 when the line is not a command from the table, 1 when the
// line should be passed on and 0 when it was dealt with here. Handlers send replies themselves, so
// a handler that returns 1 should not have replied.
const char kDvqOk[] = "\r\nOK\r\n";
const char kDvqCme100[] = "\r\n+CME ERROR: 100\r\n";
const char kDvqCme101[] = "\r\n+CME ERROR: 101\r\n";
const char kDvqCme102[] = "\r\n+CME ERROR: 102\r\n";
const char kDvqCme103[] = "\r\n+CME ERROR: 103\r\n";

// Codes other than 101 to 103 fall back to the general error 100.
int dvq_reply_cme(int code) {
  switch (code) {
    case 101: return dvq_reply(kDvqCme101);
    case 102: return dvq_reply(kDvqCme102);
    case 103: return dvq_reply(kDvqCme103);
    default: return dvq_reply(kDvqCme100);
  }
}

// A null text and one the parser refuses both count as 0 parameters, so a handler comparing with
// the number it needs rejects them without a separate check.
int dvq_param_count(const char* params) {
  uint8_t count = 0;
  if (params == nullptr || sc_atiext_parse_param_number(params, &count) != 0) return 0;
  return count;
}

// Returns 0 when the fields match the format. Null text and a format not listed in the switch give
// -1.
int dvq_parse(const char* params, const char* format, ...) {
  if (params == nullptr) return -1;
  // The parser walks a writable cursor; work on a copy of the text.
  std::string copy(params);
  // Writing through &copy[0] is allowed because the string owns its buffer. The copy also leaves
  // the caller's text unchanged, so it can be parsed again.
  char* cursor = &copy[0];
  va_list ap;
  va_start(ap, format);
  // Forward the outputs: at most four letters are used by the handlers.
  void* out[8] = {};
  int maxes[8] = {};
  size_t n = 0;
  // The arguments must come in exactly this order and type: a text letter takes an int limit and
  // then its buffer, another letter just a pointer. For "LS" with (type, 31, target) this gives
  // out[0] = type, maxes[1] = 31 and out[1] = target.
  for (const char* f = format; *f != '\0' && n < 8; ++f, ++n) {
    if (*f == 'S' || *f == 's' || *f == 'D' || *f == 'd') maxes[n] = va_arg(ap, int);
    out[n] = va_arg(ap, void*);
  }
  va_end(ap);
  std::string fmt(format);
  // A va_list cannot be turned back into a variadic call, so each supported format is written out
  // by hand. A handler that needs a new format must get a line here, or its parse fails with -1.
  switch (n) {
    case 1:
      if (fmt == "L") return sc_atiext_parse(&cursor, "L", out[0]);
      break;
    case 2:
      if (fmt == "LS") return sc_atiext_parse(&cursor, "LS", out[0], maxes[1], out[1]);
      if (fmt == "SS") return sc_atiext_parse(&cursor, "SS", maxes[0], out[0], maxes[1], out[1]);
      break;
    case 3:
      if (fmt == "LSS")
        return sc_atiext_parse(&cursor, "LSS", out[0], maxes[1], out[1], maxes[2], out[2]);
      break;
    case 4:
      if (fmt == "LLLL") return sc_atiext_parse(&cursor, "LLLL", out[0], out[1], out[2], out[3]);
      break;
    default:
      break;
  }
  return -1;
}

// Logs the failure itself, so callers only have to choose the reply. The value should be used only
// after a result of true.
bool dvq_parse_one_int(const char* params, int32_t* value) {
  if (params == nullptr || dvq_at_parse_int(params, value) != 0) {
    DVQ_LOGE("dvq_at_parse_int error!!!\n");
    return false;
  }
  return true;
}

// Stores a one-digit setting and replies OK. A wrong parameter count returns 1, so the line is
// passed on; an unreadable or out-of-range number returns -1, which the dispatcher turns into 0.
int dvq_set_digit_property(const char* params, int max, const char* key, const char* range_log,
                           const char* sync_log) {
  if (dvq_param_count(params) != 1) return 1;
  int32_t n = 0;
  if (!dvq_parse_one_int(params, &n)) return -1;
  if (n < 0 || n > max) {
    DVQ_LOGE("%s", range_log);
    return -1;
  }
  // Only one character is built, so max must not exceed 9: n = 2 gives "2", but 10 would give the
  // character after '9'.
  const char digit[2] = {static_cast<char>('0' + n), '\0'};
  property_set(key, digit);
  // OK is sent only after the sync and a one-second pause, so the client hears of success once the
  // setting has had time to reach storage.
  dvq_sync(sync_log);
  dvq_sleep_s(1);
  dvq_reply(kDvqOk);
  return 0;
}

namespace {

// A fixed reply with its handler's log line.
#define DVQ_FIXED(fn, log_line, reply) \
  int fn(void) {                       \
    DVQ_LOGI(log_line);                \
    dvq_reply(reply);                  \
    return 0;                          \
  }
// Same as above for the set form, whose table slot takes the parameter text; the text is ignored.
// In both macros log_line becomes the format of DVQ_LOGI, so it must not contain a bare percent
// sign.
#define DVQ_FIXED_SET(fn, log_line, reply) \
  int fn(const char*) {                    \
    DVQ_LOGI(log_line);                    \
    dvq_reply(reply);                      \
    return 0;                              \
  }

// Entries with kDvqCme100 refuse a form but still return 0, so the line counts as handled. That
// differs from a null slot in the table, which sends no reply and passes the line on.
DVQ_FIXED(ktmfun_query, "Handle AT^KTMFUN? command! \n", kDvqCme100)
DVQ_FIXED(ktmfun_test, "Handle AT^KTMFUN=? command! \n", "\r\n^KTMFUN: (0,1,2)\r\n\r\nOK\r\n")
DVQ_FIXED(dtset_test, "Handle AT^DTSET=? command! \n", "\r\n^DTSET: (1-4294967295)\r\n\r\nOK\r\n")
DVQ_FIXED(netifcfg_test, "Handle AT^NETIFCFG=? command! \n", "\r\n^NETIFCFG: (0,1,2)\r\n\r\nOK\r\n")
DVQ_FIXED(maccfg_test, "Handle AT^MACCFG=? command! \n",
          "\r\n^MACCFG: (0,1),[hex mac address]\r\n\r\nOK\r\n")
DVQ_FIXED(rndisctl_test, "Handle AT^RNDISCTL=? command! \n",
          "\r\n^RNDISCTL: (down,up)\r\n\r\nOK\r\n")
DVQ_FIXED_SET(dgmr_set, "Handle AT^DGMR= command! \n", kDvqCme100)
DVQ_FIXED(dgmr_test, "Handle AT^DGMR=? command! \n", kDvqCme100)
DVQ_FIXED_SET(dfgmr_set, "Handle AT^DFGMR= command! \n", kDvqCme100)
DVQ_FIXED(dfgmr_test, "Handle AT^DFGMR=? command! \n", kDvqCme100)
DVQ_FIXED(rcvr_test, "Handle AT^RCVRCTL=? command! \n", "\r\n^RCVR:(0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(damr_query, "Handle AT^DAMR? command! \n", kDvqCme100)
DVQ_FIXED(damr_test, "Handle AT^DAMR=? command! \n", "\r\n^DAMR:(0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(powerctl_query, "Handle AT^POWERCTL? command! \n", kDvqCme100)
DVQ_FIXED(powerctl_test, "Handle AT^POWERCTL=? command! \n", "\r\n^POWERCTL:1\r\n\r\nOK\r\n")
DVQ_FIXED(ipctl_test, "Handle AT^IPCTL=? command! \n", "\r\n^IPCTL:(0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(rmtctl_test, "Handle AT^RMTCTL=? command! \n", "\r\n^RMTCTL: (0,1024)\r\n\r\nOK\r\n")
DVQ_FIXED(elfun_test, "Handle AT^ELFUN=? command! \n", "\r\n^ELFUN: (0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(elcfgul_test, "Handle AT^ELCFGUL=? command! \n", "\r\n^ELCFGUL: (0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(recovset_query, "Handle AT^RECOVSET? command! \n", kDvqCme100)
DVQ_FIXED(recovset_test, "Handle AT^RECOVSET=? command! \n", "\r\n^RECOVSET: (1)\r\n\r\nOK\r\n")
DVQ_FIXED(aplfun_test, "Handle AT^APLFUN=? command! \n", "\r\n^APLFUN: (0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(vcomfun_test, "Handle AT^VCOMFUN=? command! \n", "\r\n^VCOMFUN: (0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(dhcpset_test, "Handle AT^DHCPSET=? command! \n", "\r\n^DHCPSET: (0,1,2)\r\n\r\nOK\r\n")
DVQ_FIXED(dhdrset_test, "Handle AT^=DHDRSET? command! \n",
          "\r\n^DHDRSET: (0.0.0.0:255.255.255.255)\r\n\r\nOK\r\n")
DVQ_FIXED(apsleep_query, "Handle AT^APSLEEP? command! \n", kDvqCme100)
DVQ_FIXED(apsleep_test, "Handle AT^APSLEEP=? command! \n", "\r\n^APSLEEP: (1)\r\n\r\nOK\r\n")
DVQ_FIXED(tempctl_test, "Handle AT^TEMPCTL=? command! \n", "\r\n^TEMPCTL: (0,1)\r\n\r\nOK\r\n")
DVQ_FIXED(baudcfg_test, "Handle AT^BAUDCFG? command! \n",
          "\r\n^BAUDCFG: (UART0,UART1), "
          "(1200,4800,9600,115200,19200,38400,57600,230400,460800,500000,921600)\r\n\r\nOK\r\n")

int pass_on_set(const char*) {
  // Returning 1 without a reply leaves the command to whoever receives the dispatcher's result,
  // although its name is in the table.
  DVQ_LOGI("Handle AT^ELCH= command! \n");
  return 1;
}
// Serves both the query and the test form of the same command.
int pass_on(void) {
  DVQ_LOGI("Handle AT^ELCH command! \n");
  return 1;
}

}  // namespace

// Each row holds a name and then its set, query and test functions; swapping query and test would
// compile unnoticed, since both take no arguments. The search stops at the null name, so that row
// must stay last and new commands go above it. AT^UARTSEND has no query or test form, and those
// are passed on.
const dvq_at_row_st g_dvq_at_table[] = {
    {"AT^KTMFUN", dvq_at_ktmfun_set, ktmfun_query, ktmfun_test},
    {"AT^DTSET", dvq_at_dtset_set, dvq_at_dtset_read, dtset_test},
    {"AT^NETIFCFG", dvq_at_netifcfg_set, dvq_at_netifcfg_read, netifcfg_test},
    {"AT^MACCFG", dvq_at_maccfg_set, dvq_at_maccfg_read, maccfg_test},
    {"AT^RNDISCTL", dvq_at_rndisctl_set, dvq_at_rndisctl_read, rndisctl_test},
    {"AT^DGMR", dgmr_set, dvq_at_dgmr_read, dgmr_test},
    {"AT^DFGMR", dfgmr_set, dvq_at_dfgmr_read, dfgmr_test},
    {"AT^RCVR", dvq_at_rcvrctl_set, dvq_at_rcvr_read, rcvr_test},
    {"AT^DAMR", dvq_at_damr_set, damr_query, damr_test},
    {"AT^POWERCTL", dvq_at_powerctl_set, powerctl_query, powerctl_test},
    {"AT^IPCTL", dvq_at_ipctl_set, dvq_at_ipctl_read, ipctl_test},
    {"AT^RMTCTL", dvq_at_rmtctl_set, dvq_at_rmtctl_read, rmtctl_test},
    {"AT^ELCH", pass_on_set, pass_on, pass_on},
    {"AT^ELFUN", dvq_at_elfun_set, dvq_at_elfun_read, elfun_test},
    {"AT^ELCFGUL", dvq_at_elcfgul_set, dvq_at_elcfgul_read, elcfgul_test},
    {"AT^RECOVSET", dvq_at_recovset_set, recovset_query, recovset_test},
    {"AT^APLFUN", dvq_at_aplfun_set, dvq_at_aplfun_read, aplfun_test},
    {"AT^VCOMFUN", dvq_at_vcomfun_set, dvq_at_vcomfun_read, vcomfun_test},
    {"AT^DHCPSET", dvq_at_dhcpset_set, dvq_at_dhcpset_read, dhcpset_test},
    {"AT^DHDRSET", dvq_at_dhdrset_set, dvq_at_dhdrset_read, dhdrset_test},
    {"AT^APSLEEP", dvq_at_apsleep_set, apsleep_query, apsleep_test},
    {"AT^TEMPCTL", dvq_at_tempctl_set, dvq_at_tempctl_read, tempctl_test},
    {"AT^UARTSEND", dvq_at_uartsend_set, nullptr, nullptr},
    {"AT^BAUDCFG", dvq_at_baudcfg_set, dvq_at_baudcfg_read, baudcfg_test},
    {nullptr, nullptr, nullptr, nullptr},
};

int at_handle_dispatch_process(const char* line, int len) {
  if (line == nullptr || len < 0) return -1;
  // The length is passed along with the text, so the line is not assumed to end with a zero byte.
  DVQ_LOGV("at_handle_dispatch_process, *p_str=%s, len=%d",
           dvq_log_text(line, static_cast<size_t>(len)).c_str(), len);
  const DvqCommand cmd = dvq_classify(line, static_cast<size_t>(len));
  // Status -1 and -2 differ only in what is logged; the caller gets -1 for both, the same as for a
  // name that is not in the table.
  if (cmd.status == -1) {
    DVQ_LOGV("at_handle_dispatch_process, not an at cmd");
    return -1;
  }
  if (cmd.status == -2) {
    DVQ_LOGV("at_handle_dispatch_process, invailed at cmd");
    return -1;
  }
  const dvq_at_row_st* row = nullptr;
  // The first matching row wins, so a second row with the same name would not be reached.
  for (const dvq_at_row_st* r = g_dvq_at_table; r->name != nullptr; ++r) {
    if (cmd.name == r->name) {
      row = r;
      break;
    }
  }
  if (row == nullptr) {
    DVQ_LOGV("at_handle_dispatch_process, at not found.");
    return -1;
  }
  // Starting at 1 means that a form without a handler, or no recognised form at all, is passed on
  // and not silently dropped.
  int result = 1;
  switch (cmd.form) {
    case DvqForm::Query:
      if (row->query != nullptr) result = row->query();
      break;
    case DvqForm::Test:
      if (row->test != nullptr) result = row->test();
      break;
    case DvqForm::Set:
      // The handler gets a terminated string and not a null pointer, even when nothing follows the
      // equals sign. The text belongs to cmd, so a handler must copy what it wants to keep after
      // returning.
      if (row->set != nullptr) result = row->set(cmd.params.c_str());
      break;
    case DvqForm::None:
      break;
  }
  // Only 1 survives as "pass on". Any other result becomes 0, including the -1 of a handler that
  // stopped without replying, so it cannot be confused with the -1 for an unknown command.
  return result == 1 ? 1 : 0;
}
