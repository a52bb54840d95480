// radiocfg-check: plays the modem on /dev/TTYTAV40 and runs the platform's radio configuration
// program once per combination of the test properties and SIM cards, checking what it wrote.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "board/board_rt.h"
#include "radiocfg_expect.h"
#include "support/pub_pty.h"

#define LOGI(...) __android_log_buf_print(LOG_ID_RADIO, ANDROID_LOG_INFO, "radiocfg-check", __VA_ARGS__)
#define LOGE(...) __android_log_buf_print(LOG_ID_RADIO, ANDROID_LOG_ERROR, "radiocfg-check", __VA_ARGS__)

extern char** environ;

namespace {

using radiocfg::Card;
using radiocfg::CardRat;

const char kLogPath[] = "/data/local/log/unit_radio_config.log";
const char kPtyName[] = "/dev/TTYTAV40";
// Settings (properties): how long one run of the radio configuration program may take to
// report it is done, in seconds (default 60), and an optional narrowing of the test matrix:
// eight ';'-separated fields, one per loop from the outermost, each the digits of the value
// indexes to try (an empty field or a missing setting tries them all), for example
// "0;0;0;0;0;0;23;".
constexpr char kTimeoutSetting[] = "persist.kt.radiocfg.timeout";
constexpr char kMatrixSetting[] = "persist.kt.radiocfg.matrix";
// Written by read_settings before the modem thread starts. Both run_radio_config and check_case
// apply it, each counting from zero.
int g_ready_wait_ms = 60000;
std::string g_matrix[8];

// True when the matrix setting lets loop i try value index v.
bool tried(int i, int v) {
  // An index is matched as a single digit, which suffices because the largest one, 9 for the last
  // of ten SIM types, still has one digit. With "23" in field 6, only indexes 2 and 3 are tried
  // for the first SIM.
  return g_matrix[i].empty() || g_matrix[i].find(static_cast<char>('0' + v)) != std::string::npos;
}

void read_settings() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get(kTimeoutSetting, value) > 0) {
    const int s = atoi(value);
    // Text that is not a number gives 0 from atoi and keeps the default, as does anything above
    // one hour. The upper limit also keeps the milliseconds, at most 3600000, well inside an int.
    if (s > 0 && s <= 3600) g_ready_wait_ms = s * 1000;
  }
  value[0] = '\0';
  __system_property_get(kMatrixSetting, value);
  std::string m = value;
  // For "0;;1" the fields become "0", "" and "1"; the remaining five stay empty and so allow every
  // index. Text after an eighth field is ignored.
  for (int i = 0; i < 8 && !m.empty(); ++i) {
    const size_t semi = m.find(';');
    g_matrix[i] = m.substr(0, semi);
    m = semi == std::string::npos ? "" : m.substr(semi + 1);
  }
  LOGI("ready wait %d ms, matrix \"%s\"", g_ready_wait_ms, value);
}

// The first digit is the standby count and the second the number of cards expected in rild.count;
// main splits them into CaseSpec.
const char* const kMsms[] = {"111", "221"};
const char* const kTargets[] = {"open", "cmcc", "cucc"};
const char* const kRats[] = {"gsm", "gsm,tdscdma,lte_tdd", "gsm,tdscdma,wcdma,lte_tdd,lte_fdd",
                             "gsm,tdscdma,lte_tdd,lte_fdd", "gsm,lte_tdd,wcdma,lte_fdd"};
const char* const kPrefs[] = {"1", "101", "102"};
const char* const kManuals[] = {"", "0,0,7,2", "1,0,2,0"};
const char* const kData[] = {"0", "1"};

// State the fake modem reads while the main thread walks the matrix.
std::atomic<int> g_case{0};
// Both hold indexes into radiocfg::kSimTypes. They are atomic because the modem thread loads them
// while run_case stores new ones.
std::atomic<int> g_sim1{0};
std::atomic<int> g_sim2{0};

// The pseudo-terminal record, set up by both threads; the lock keeps them apart.
std::mutex g_pty_lock;
pub_pty_st g_pty{};
// Set once the fake modem's own set-up is done (or has failed), so no run starts before it.
bool g_modem_set_up = false;
std::condition_variable g_modem_set_up_cv;

void modem_set_up_done() {
  std::lock_guard<std::mutex> g(g_pty_lock);
  g_modem_set_up = true;
  g_modem_set_up_cv.notify_all();
}

bool setup_pty() {
  std::lock_guard<std::mutex> g(g_pty_lock);
  // An earlier pseudo-terminal is closed first, so the record can be opened again under the same
  // mapping name.
  if (g_pty.m_ptm_fd > 0) pub_pty_close(&g_pty);
  g_pty.is_nonblock_mode = 1;
  return pub_pty_set_mapping_name(&g_pty, kPtyName) == ERR_NONE && pub_pty_open(&g_pty) == ERR_NONE;
}

void set_prop(const char* name, const char* value) {
  // Ends the whole program, since a run with a missing test property would be judged against
  // conditions it never had.
  if (__system_property_set(name, value) != 0) {
    LOGE("set property: [%s]: [%s] failed", name, value);
    exit(1);
  }
  LOGI("set property: [%s]: [%s]", name, value);
}

// An unset property and an empty one look the same here: both return "" and set *readable to
// false.
std::string get_prop(const char* name, bool* readable = nullptr) {
  char value[PROP_VALUE_MAX] = {};
  const int n = __system_property_get(name, value);
  if (readable != nullptr) *readable = n > 0;
  return value;
}

// Body of the modem thread: reads commands from the master side and writes back what modem_reply
// makes of them. It leaves the loop when told to stop, when a new pseudo-terminal cannot be set
// up, or on a read error it does not expect.
void fake_modem(const board::StopToken& stop) {
  const bool ok = setup_pty();
  // Reported even when the set-up failed, because main would otherwise wait on the condition
  // variable forever.
  modem_set_up_done();
  if (!ok) return;
  // Kept across reads, because the command that selects a channel and the query meant for it can
  // arrive separately.
  bool channel2 = false;
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> g(g_pty_lock);
      // Only the descriptor is copied under the lock. The read itself runs without it, so a slow
      // read cannot hold up others who need the record.
      fd = g_pty.m_ptm_fd;
    }
    // One byte more than read may fill, for the terminator that modem_reply's string searches rely
    // on.
    char buf[101];
    const ssize_t n = read(fd, buf, 100);
    if (n > 0) {
      buf[n] = '\0';
      // SIMs and case number are loaded anew for each reply, so the values run_case stored last
      // apply without restarting this thread.
      const std::string reply =
          radiocfg::modem_reply(buf, &channel2, g_sim1.load(), g_sim2.load(), g_case.load());
      if (write(fd, reply.data(), reply.size()) < 0) LOGE("write reply failed (%s)", strerror(errno));
      continue;
    }
    // n == 0 is tested before errno, which means something only after a failed read.
    if (n == 0 || errno == EAGAIN || errno == EINTR) {
      if (n == 0) LOGI("read empty data");
      // The pause keeps an idle line from spinning the processor, and its false result is how this
      // thread learns that it should end.
      if (!stop.sleep_for(200)) return;
      continue;
    }
    if (errno == EIO) {
      // The program closed its side: a fresh pseudo-terminal for the next run.
      LOGI("pty disconnect: pts name(%s), pts mapping name(%s)", g_pty.m_pts_name_a,
           g_pty.m_pts_mapping_name_a);
      if (!setup_pty()) return;
      continue;
    }
    LOGE("pty disconnect: pts name(%s), pts mapping name(%s), thread id(%d), PTM fd(%d)",
         g_pty.m_pts_name_a, g_pty.m_pts_mapping_name_a, static_cast<int>(gettid()), fd);
    std::lock_guard<std::mutex> g(g_pty_lock);
    pub_pty_close(&g_pty);
    return;
  }
}

// Runs the radio configuration program and waits for it, at most the ready wait; one that
// does not end by then is killed. The exit status, or -1.
int run_radio_config() {
  char* args[] = {const_cast<char*>("/system/bin/radio_config"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return -1;
  int status = 0;
  for (int waited = 0;; waited += 100) {
    // WNOHANG returns 0 while the child still runs, so the loop can count its 100 ms pauses. The
    // limit is therefore a count of pauses, not a reading of a clock.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // This is the raw wait status: a child that exits with 1 yields 256 here. The caller only
    // tests for a negative value.
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= g_ready_wait_ms) {
      LOGE("/system/bin/radio_config did not end in %d ms: killed", g_ready_wait_ms);
      kill(pid, SIGKILL);
      // The killed child still has to be collected, or it would remain as a zombie while the
      // matrix goes on.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    usleep(100 * 1000);
  }
}

// A file that cannot be opened yields "", which then fails the item checks in check_card_file.
// Only the first 512 bytes are looked at.
std::string read_card_file(int index) {
  const std::string path = "/data/kestrova/radio/rild.cfg" + std::to_string(index);
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  char buf[513];
  const size_t n = fread(buf, 1, 512, f);
  fclose(f);
  return std::string(buf, n);
}

// One point of the test matrix. idx holds a value index for each loop, outermost first; standby
// and count come from the digits of the kMsms entry.
struct CaseSpec {
  int idx[8];
  int standby = 1;
  int count = 1;
};

// The order is shared with CaseSpec::idx, the cases of prop_value and the fields of the matrix
// setting, so all four have to change together. The last entry is used in dual standby only.
const char* const kTestProps[] = {"persist.sys.kt.msms", "persist.sys.kt.proj.target",
                                  "persist.sys.kt.proj.rat", "ril.kt.pref.net.type",
                                  "persist.sys.kt.manual.rat", "persist.radio.default.data",
                                  "persist.kt.test.sim.type", "persist.kt.test.sim2.type"};

const char* prop_value(const CaseSpec& c, int i) {
  switch (i) {
    case 0: return kMsms[c.idx[0]];
    case 1: return kTargets[c.idx[1]];
    case 2: return kRats[c.idx[2]];
    case 3: return kPrefs[c.idx[3]];
    case 4: return kManuals[c.idx[4]];
    case 5: return kData[c.idx[5]];
    case 6: return radiocfg::kSimTypes[c.idx[6]].name;
    default: return radiocfg::kSimTypes[c.idx[7]].name;
  }
}

// Checks one run; every line goes to the log file.
bool check_case(FILE* log, const CaseSpec& c, int case_id) {
  // run_case resets this property to "0" before starting the program, so a "1" left by the
  // previous case cannot end the wait early.
  for (int waited = 0; get_prop("persist.kt.test.ready") != "1"; waited += 100) {
    if (waited >= g_ready_wait_ms) {
      fprintf(log, "[error]radio_config did not finish in %d ms\n", g_ready_wait_ms);
      return false;
    }
    usleep(100 * 1000);
  }
  const bool dual = c.standby == 2;
  fprintf(log, "case_id: %d; i1(%d), i2(%d), i3(%d), i4(%d), i5(%d), i6(%d), i7(%d), i8(%d)\n",
          case_id, c.idx[0], c.idx[1], c.idx[2], c.idx[3], c.idx[4], c.idx[5], c.idx[6], c.idx[7]);
  fprintf(log, "---------- test condition ----------\n");
  for (int i = 0; i < (dual ? 8 : 7); ++i) fprintf(log, "%s: %s\n", kTestProps[i], prop_value(c, i));
  fprintf(log, "---------- test result ----------\n");
  bool readable = false;
  const std::string sys_master = get_prop("persist.sys.kt.master.card", &readable);
  if (readable) fprintf(log, "persist.sys.kt.master.card: %s\n", sys_master.c_str());
  const std::string radio_master = get_prop("persist.radio.kt.master.card", &readable);
  if (readable) fprintf(log, "persist.radio.kt.master.card: %s\n", radio_master.c_str());
  // Two unset properties are equal and get past this test, but then fail below, because the
  // expected master text is never empty.
  if (sys_master != radio_master) {
    fprintf(log, "[error]invalid master card: %s VS %s\n", sys_master.c_str(), radio_master.c_str());
    printf("[error]invalid master card: %s VS %s\n", sys_master.c_str(), radio_master.c_str());
    return false;
  }
  // Eight characters are enough for the lists built below, such as "31,1".
  const std::string actual_rat = get_prop("persist.sys.kt.actual.rat").substr(0, 8);
  fprintf(log, "persist.sys.kt.actual.rat: %s\n", actual_rat.c_str());
  std::string files[3];
  for (int i = 0; i < c.count && i < 3; ++i) {
    files[i] = read_card_file(i);
    fprintf(log, "%s:\n%s", ("/data/kestrova/radio/rild.cfg" + std::to_string(i)).c_str(),
            files[i].c_str());
  }
  const radiocfg::Target target = static_cast<radiocfg::Target>(c.idx[1]);
  const Card c1 = radiocfg::card_of(c.idx[6], target);
  const Card c2 = dual ? radiocfg::card_of(c.idx[7], target) : Card{};
  const std::string manual = kManuals[c.idx[4]];
  const int project = radiocfg::rat_bits(kRats[c.idx[2]]);
  std::string master_text;
  CardRat master_rat;
  int master_card;
  if (!manual.empty()) {
    // The first digit of a manual value names the card counting from 0: "0,0,7,2" means card 1 and
    // text "10", "1,0,2,0" means card 2 and text "20".
    master_card = manual[0] == '1' ? 2 : 1;
    master_text = master_card == 2 ? "20" : "10";
    master_rat = radiocfg::manual_rat(project, manual);
  } else {
    std::string error;
    const int m = radiocfg::choose_master(target, c1, c2, &error);
    if (m < 0) {
      fputs(error.c_str(), log);
      return false;
    }
    master_text = radiocfg::master_text(m, dual, c.idx[5] == 1);
    // The leading digit is the master even when both cards qualify. With m = 0 and default data 1
    // the text is "21", so card 2 supplies the technology values.
    master_card = master_text[0] - '0';
    master_rat = radiocfg::master_rat(project, master_card == 2 ? c2 : c1, target, kPrefs[c.idx[3]]);
  }
  bool ok = true;
  if (sys_master != master_text) {
    fprintf(log, "[error][master card]expected: %s\n", master_text.c_str());
    ok = false;
  }
  // Entries other than the master's keep the CardRat defaults, which are the values expected of a
  // card that is not master.
  CardRat rats[3];
  std::string expected_rat;
  for (int i = 0; i < c.count && i < 3; ++i) {
    if (i + 1 == master_card) rats[i] = master_rat;
    expected_rat += (i > 0 ? "," : "") + std::to_string(rats[i].actual);
  }
  // With two cards, card 2 as master and its actual value 31, the expected list is "1,31".
  if (expected_rat != actual_rat) {
    fprintf(log, "[error][actual RAT]expected: %s\n", expected_rat.c_str());
    ok = false;
  }
  std::string errors;
  if (!radiocfg::check_card_file(files[0], 1, c.count, dual, c1, c2, rats[0], case_id, &errors))
    ok = false;
  // The two cards swap places here, since the ".other" items in a card's file describe the
  // opposite card.
  if (dual && !radiocfg::check_card_file(files[1], 2, c.count, dual, c2, c1, rats[1], case_id, &errors))
    ok = false;
  fputs(errors.c_str(), log);
  return ok;
}

// Runs one combination; false when its check fails.
bool run_case(FILE* log, const CaseSpec& c) {
  const int case_id = g_case.load();
  // Both SIM indexes must be stored before the program starts, or the modem thread would answer
  // for the previous case.
  g_sim1 = c.idx[6];
  g_sim2 = c.idx[7];
  for (int i = 0; i < (c.standby == 2 ? 8 : 7); ++i) set_prop(kTestProps[i], prop_value(c, i));
  usleep(500 * 1000);
  set_prop("persist.kt.test.ready", "0");
  // A negative result is logged only; the verdict still comes from check_case.
  if (run_radio_config() < 0) LOGE("cannot run /system/bin/radio_config (%s)", strerror(errno));
  const bool ok = check_case(log, c, case_id);
  const char* verdict = ok ? "pass" : "fail";
  printf("case_id: %d; i1(%d), i2(%d), i3(%d), i4(%d), i5(%d), i6(%d), i7(%d), i8(%d)  -> %s\n",
         case_id, c.idx[0], c.idx[1], c.idx[2], c.idx[3], c.idx[4], c.idx[5], c.idx[6], c.idx[7],
         verdict);
  fprintf(log, "case_id: %d ==================== %s ====================\n\n", case_id, verdict);
  // Flushing after each case keeps the finished results readable if the walk is cut short.
  fflush(stdout);
  fflush(log);
  // Raised only after the check, because the modem thread puts this number into the card ID and
  // check_card_file looks for the same one. Combinations left out by the matrix setting use up no
  // number.
  g_case = case_id + 1;
  return ok;
}

}  // namespace

int main() {
  board::keep_std_fds_open();
  read_settings();
  // ctl.stop asks init to stop a service; both requests go out before the pseudo-terminal is
  // created.
  set_prop("ctl.stop", "tavd");
  set_prop("ctl.stop", "radio_config");
  // The main thread's set-up comes first; the fake modem then sets the pseudo-terminal up
  // again before its first read, so no set-up ever closes a master another thread reads.
  if (!setup_pty()) {
    printf("[error]can not open PTY: \"%s\"\n", kPtyName);
    return -1;
  }
  board::Worker modem;
  if (!modem.start(fake_modem)) return -1;
  {
    std::unique_lock<std::mutex> g(g_pty_lock);
    // The predicate covers a modem thread that finished its set-up before this wait began.
    g_modem_set_up_cv.wait(g, [] { return g_modem_set_up; });
  }
  // Results are ignored because the folders may already exist; a real problem shows up when fopen
  // fails.
  mkdir("/data/local", 0755);
  mkdir("/data/local/log", 0755);
  FILE* log = fopen(kLogPath, "w");
  if (log == nullptr) {
    printf("[error]can not open file: \"%s\"\n", kLogPath);
    return -1;
  }
  CaseSpec c{};
  for (c.idx[0] = 0; c.idx[0] < 2; ++c.idx[0]) {
    if (!tried(0, c.idx[0])) continue;
    const char* msms = kMsms[c.idx[0]];
    // "221" gives standby 2 and count 2; the third digit is not read.
    c.standby = msms[0] - '0';
    c.count = msms[1] - '0';
    if (c.standby > 2) {
      printf("[error]invalid standby count: %d)\n", c.standby);
      continue;
    }
    const bool dual = c.standby == 2;
    for (c.idx[1] = 0; c.idx[1] < 3; ++c.idx[1])
      for (c.idx[2] = 0; c.idx[2] < 5; ++c.idx[2])
        for (c.idx[3] = 0; c.idx[3] < 3; ++c.idx[3])
          for (c.idx[4] = 0; c.idx[4] < 3; ++c.idx[4]) {
            // Single standby tries only the manual values for card 1.
            if (!dual && kManuals[c.idx[4]][0] == '1') continue;
            // Single standby pins the data and second SIM loops to index 0. Unnarrowed, it makes
            // 3*5*3*2*10 = 900 cases, while dual standby makes 3*5*3*3*2*10*10 = 27000.
            for (c.idx[5] = 0; c.idx[5] < (dual ? 2 : 1); ++c.idx[5])
              for (c.idx[6] = 0; c.idx[6] < radiocfg::kSimTypeCount; ++c.idx[6])
                for (c.idx[7] = 0; c.idx[7] < (dual ? radiocfg::kSimTypeCount : 1); ++c.idx[7]) {
                  bool narrowed = false;
                  // Field 0 was already tested in the outermost loop, so this starts at 1.
                  for (int i = 1; i < 8; ++i) narrowed = narrowed || !tried(i, c.idx[i]);
                  if (narrowed) continue;
                  // The first failing case ends the walk. The exit status is 0 here as well, so
                  // the outcome has to be taken from the printed verdict or the log.
                  if (!run_case(log, c)) {
                    fclose(log);
                    modem.stop(2000);
                    return 0;
                  }
                }
          }
  }
  fclose(log);
  modem.stop(2000);
  return 0;
}
