/*
 * Runs two factory test items whose slow device work is done by a worker thread while the entry
 * function waits for a verdict. The SIM worker sends AT commands, redoes unclear answers within
 * fixed limits and publishes the outcome in an atomic flag. The FM worker polls the headset
 * switch, turns the headphone route on once a plug is seen and then idles until told to leave.
 * Both entry functions reset the shared state before creating the thread and join it before
 * returning.
 */
#include "sim_fm_items.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cutils/properties.h>

#include "audio_items.h"
#include "board/board_rt.h"
#include "factory_main.h"
#include "ftm_log.h"
#include "item_util.h"

namespace {

using namespace std::chrono_literals;

// Writes a command, waits 100 ms and reads one answer (at most 256 bytes, waiting at most
// kSimReadWaitMs for it); the answer is NUL-terminated, "" on silence or error.
void exchange(int fd, const char* cmd, char* answer, size_t size) {
  answer[0] = '\0';
  size_t len = strlen(cmd);
  if (write(fd, cmd, len) != static_cast<ssize_t>(len)) FTM_LOG("[SIM] write %s failed: %s\n", cmd, strerror(errno));
  std::this_thread::sleep_for(100ms);
  pollfd p{fd, POLLIN, 0};
  int n;
  // A signal restarts the poll with the full timeout, so interruptions can stretch the wait.
  while ((n = poll(&p, 1, kSimReadWaitMs)) < 0 && errno == EINTR) {
  }
  if (n <= 0 || !(p.revents & POLLIN)) return;
  ssize_t got = read(fd, answer, size - 1);
  answer[got > 0 ? got : 0] = '\0';
}

}  // namespace

// Each round selects the channel and then asks for the card; only the second answer is classified.
// The two redo counters are separate and never reset, which bounds the loop: 9 OK-only and 3
// unknown answers can be redone, so round 13 is the last. A silent round takes about 2.2 s (twice
// 100 ms plus 1000 ms).
int sim_detect_card(int fd, int channel) {
  int ok_only = 0, unknown = 0;
  for (;;) {
    char cmd[32], answer[257];
    snprintf(cmd, sizeof cmd, "AT^DMPCHN=%d\r\n", channel);
    exchange(fd, cmd, answer, sizeof answer);
    FTM_LOG("[SIM] \n\n");
    FTM_LOG("[SIM] ------AT^DMPCHN=%d start------\n", channel);
    FTM_LOG("[SIM] ------AT^DMPCHN=%d start------\n", channel);
    FTM_LOG("[SIM] %s", answer);
    FTM_LOG("[SIM] ------AT^DMPCHN=%d end------\n", channel);
    FTM_LOG("[SIM] \n\n");
    FTM_LOG("[SIM] \n\n");
    exchange(fd, "AT^DUSIMR=2\r\n", answer, sizeof answer);
    FTM_LOG("[SIM] ------AT^DUSIMR=2 start------\n");
    FTM_LOG("[SIM] %s", answer);
    FTM_LOG("[SIM] ------AT^DUSIMR=2 end------\n");
    FTM_LOG("[SIM] \n\n");
    switch (sim_classify(answer)) {
      case SimAnswer::kPresent: return 1;
      case SimAnswer::kAbsent: return 0;
      case SimAnswer::kOkOnly:
        FTM_LOG("[SIM] detect +EIND, redo\n");
        if (++ok_only >= kSimOkOnlyRepeats) {
          FTM_LOG("[SIM] no report after %d answers, card counted absent\n", ok_only);
          return 0;
        }
        break;
      case SimAnswer::kUnknown:
        if (++unknown > kSimUnknownRedos) return 0;
        FTM_LOG("[SIM] detect unknown response, redo\n");
        break;
    }
  }
}

SimPorts& sim_ports() {
  static SimPorts p;
  return p;
}

// Detection talks only to the second port, but a first port that cannot be opened also fails the
// pass. The status tells the two apart: 0x101 for the first, 0x1011 for the second. On these early
// returns text keeps what the caller put in.
bool sim_detect_pass(bool two_cards, std::atomic<unsigned>* status, std::string* text) {
  *status = 0x100;
  const SimPorts& ports = sim_ports();
  board::UniqueFd first(open(ports.first.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!first) {
    FTM_LOG("[SIM] Fail to open %s: %s\n", ports.first.c_str(), strerror(errno));
    *status = 0x101;
    return false;
  }
  FTM_LOG("[SIM] %s has been opened...\n", ports.first.c_str());
  *status = 0x102;
  board::UniqueFd second(open(ports.second.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!second) {
    FTM_LOG("[SIM] Fail to open %s: %s\n", ports.second.c_str(), strerror(errno));
    *status = 0x1011;
    return false;
  }
  *status = 0x1021;
  *status = 0x103;
  char line[64];
  snprintf(line, sizeof line, "侦测卡%d ...", 1);
  *text = line;
  bool found = sim_detect_card(second.get(), 0) == 1;
  snprintf(line, sizeof line, "侦测卡%d: %s\n", 1, found ? "通过" : "失败");
  *text = line;
  if (two_cards) {
    // Runs even when card 1 failed, so that the text reports both cards.
    bool found2 = sim_detect_card(second.get(), 1) == 1;
    snprintf(line, sizeof line, "侦测卡%d: %s\n", 2, found2 ? "通过" : "失败");
    *text += line;
    found = found && found2;
  }
  return found;
}

namespace {

// ---- SIM detection ------------------------------------------------------------------------

struct SimItem {
  ftm_item* self;
  pthread_t worker;
  std::atomic<bool> found;
  bool auto_run;
  ProbeScreen screen;
};

void* sim_update_thread(void* arg) {
  auto* s = static_cast<SimItem*>(arg);
  FTM_LOG("[SIM] %s: Start\n", "sim_update_thread");
  std::string text;
  s->found = sim_detect_pass(strncmp(g_sim_mode, "221", 3) == 0, &g_bg_sim, &text);
  s->screen.set("%s", text.c_str());
  // In an automatic run g_bg_sim keeps the last code from sim_detect_pass, such as 0x103 after a
  // completed detection.
  if (s->auto_run) return nullptr;
  std::this_thread::sleep_for(10ms);
  g_bg_sim = 0x105;
  FTM_LOG("[SIM] Exit thread\n");
  g_bg_sim = 0x107;
  FTM_LOG("[SIM] %s: Exit\n", "sim_update_thread");
  return nullptr;
}

int sim_entry(ftm_param* param, void* priv) {
  auto* s = static_cast<SimItem*>(priv);
  FTM_LOG("[SIM] %s: Start\n", "sim_entry");
  s->auto_run = g_auto_test.load() != 0;
  s->found = false;
  s->screen.setup(param->name, "");
  s->screen.quiet = s->auto_run;
  s->screen.text[0] = '\0';
  g_bg_sim = 0x10;
  bool started = board::create_thread(&s->worker, sim_update_thread, s) == 0;
  if (s->auto_run) {
    // found is final only after the join. If the thread could not be created it is still false,
    // and the run is recorded as failed.
    join_if(s->worker, &started);
    ftm_set_result(s->self, s->found ? FTM_TEST_PASS : FTM_TEST_FAIL);
    return 0;
  }
  s->screen.redraw();
  wait_verdict(s->self, [s] { return s->found.load(); });
  // The worker has no exit flag, so this can last until detection ends. Without it a late worker
  // could write found and screen during the next run.
  join_if(s->worker, &started);
  FTM_LOG("[SIM] %s: End\n", "sim_entry");
  return 0;
}

int sim_init() {
  ftm_item* item = ftm_alloc(42, sizeof(SimItem));
  if (item == nullptr) return -ENOMEM;
  // ftm_alloc was asked for sizeof(SimItem) extra bytes, so the state is constructed in place
  // right behind the item header.
  auto* s = new (item + 1) SimItem{};
  s->self = item;
  item->background = 1;
  int rc = ftm_register(item, sim_entry, s);
  if (rc != 0) FTM_LOG("[SIM] register SIM failed (%d)\n", rc);
  return rc;
}

// ---- FM radio -----------------------------------------------------------------------------

// The FM headset route through the audio module's codec_fm_hp_enable (the audio items' binding).
void fm_hp_enable(int on) { audio_fm_hp_enable(on); }

// Failures are only logged; fm_update_thread goes on to poll the headset switch in either case.
void accdet_start() {
  int fd = open("/dev/accdet", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FTM_LOG("[FM] open %s failed, fd = %d", "/dev/accdet", fd);
    return;
  }
  if (ioctl(fd, 0x4100) != 0) FTM_LOG("[FM] ioctl ACCDET_INIT failed\n");
  close(fd);
}

// Shared between fm_entry and its worker: exit_flag tells the worker to leave, while headset_ready
// and route report back. route records that the headphone path was switched on and has to be
// switched off again.
struct FmItem {
  ftm_item* self;
  pthread_t thread;
  std::atomic<int> exit_flag;
  std::atomic<int> headset_ready;
  std::atomic<int> route;
  std::atomic<int> next_channel;
  ProbeScreen screen;
};

// First character of the headset switch state, 0 when it cannot be read.
char h2w_state() {
  const char* path = "/sys/class/switch/h2w/state";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FTM_LOG("[FM] Can't open %s\n", path);
    return 0;
  }
  char buf[16] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) {
    FTM_LOG("[FM] Can't read %s\n", path);
    return 0;
  }
  if (buf[0] != '1' && buf[0] != '2') FTM_LOG("[FM] state== %s", buf);
  return buf[0];
}

// Looks at the switch every 100 ms; any state but '1' or '2', including the 0 of an unreadable
// file, shows the prompt to plug in. Once a headset is seen, the switch is not read again and the
// inner loop runs until exit_flag is set.
void* fm_update_thread(void* arg) {
  auto* f = static_cast<FmItem*>(arg);
  FTM_LOG("[FM] %s: Start\n", "fm_update_thread");
  f->screen.set("%s", "");
  accdet_start();
  while (f->exit_flag.load() == 0) {
    char st = h2w_state();
    if (st == '1' || st == '2') {
      f->screen.set("%s", "耳机已插入，正在搜索频道...\n");
      fm_hp_enable(1);
      f->route = 1;
      for (int i = 1; i <= 3; ++i) {
        char name[32], value[PROPERTY_VALUE_MAX];
        snprintf(name, sizeof name, "FMRadio.CH%d", i);
        // With a null default an unset property gives length 0. The values are only logged,
        // numbered from 0: FMRadio.CH1 appears as preferred_freq 0.
        if (property_get(name, value, nullptr) > 0)
          FTM_LOG("[FM] preferred_freq: %d, %d\n", i - 1, static_cast<int16_t>(atoi(value)));
        else
          FTM_LOG("[FM] preferred_freq %d can't get\n", i - 1);
      }
      f->headset_ready = 1;
      bool first = true;
      while (f->exit_flag.load() == 0) {
        std::this_thread::sleep_for(100ms);
        if (first) {
          first = false;
          FTM_LOG("flag_one_time not 0");
          std::this_thread::sleep_for(100ms);
          f->screen.set("%s", "测试失败");
          FTM_LOG("%s", "测试失败");
        }
      }
      FTM_LOG("exit_thd true, break");
      FTM_LOG("[FM] %s: Exit\n", "fm_update_thread");
      return nullptr;
    }
    f->screen.set("%s", "请插入耳机!\n");
    f->route = 0;
    std::this_thread::sleep_for(100ms);
  }
  FTM_LOG("[FM] %s: exit\n", "fm_update_thread");
  return nullptr;
}

int fm_entry(ftm_param* param, void* priv) {
  auto* f = static_cast<FmItem*>(priv);
  FTM_LOG("[FM] %s\n", "fm_entry");
  // The item outlives a run, so the flags still hold old values; a leftover exit_flag of 1 would
  // end the new worker's loop at once.
  f->exit_flag = 0;
  f->headset_ready = 0;
  f->route = 0;
  f->next_channel = 0;
  if (g_auto_test.load() != 0) g_alt_key_mapping = 1;
  f->screen.setup(param->name, "下一频道\n");
  f->screen.quiet = false;
  f->screen.text[0] = '\0';
  bool started = board::create_thread(&f->thread, fm_update_thread, f) == 0;
  f->screen.redraw();
  wait_verdict(f->self, [f] { return f->headset_ready.load() == 1; },
               [f](int key) {
                 if (key == kKeyHome) f->next_channel = 1;
               });
  // Must come before the join, which would otherwise never end. route is read only after the join,
  // because until then the worker may still be switching the headphone path on.
  f->exit_flag = 1;
  g_alt_key_mapping = 0;
  join_if(f->thread, &started);
  FTM_LOG("[FM]rina >>>>\n");
  if (f->route.load() == 1) fm_hp_enable(0);
  return 0;
}

int fm_init() {
  ftm_item* item = ftm_alloc(5, sizeof(FmItem));
  if (item == nullptr) return -ENOMEM;
  auto* f = new (item + 1) FmItem{};
  f->self = item;
  int rc = ftm_register(item, fm_entry, f);
  if (rc != 0) FTM_LOG("[FM] register FM failed (%d)\n", rc);
  return rc;
}

}  // namespace

int sim_item_init() { return sim_init(); }
int fm_item_init() { return fm_init(); }
