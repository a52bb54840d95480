/*
 * Runs the Wi-Fi and Bluetooth checks of the factory test, each as a registered item whose entry
 * function starts a worker thread and then settles the result. The Wi-Fi worker loads the driver,
 * scans, joins an access point and reads the link back through a file; the Bluetooth worker polls
 * a shared scan state that a replaceable back end fills in. Entries and workers talk through
 * atomic flags: a manual run raises the exit flag before joining the worker, an automatic run
 * joins first and then reads the outcome. g_bg_wifi and g_bg_bt record the step reached.
 */
#include "wifi_bt_items.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/wireless.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "board/module.h"
#include "factory_main.h"
#include "ftm_log.h"
#include "radio_answers.h"
#include "item_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Raised on the automatic path of the two entry functions and lowered after the radio has been
// shut down, so a manual run leaves both at 0.
std::atomic<int> g_wifi_running{0}, g_bt_running{0};
bool radio_items_running() { return g_wifi_running.load() != 0 || g_bt_running.load() != 0; }

// ---- Wi-Fi driver -------------------------------------------------------------------------

bool driver_listed() {
  const char* path = "/proc/modules";
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    FTM_LOG("Could not open %s: %s", path, strerror(errno));
    return false;
  }
  char line[256];
  bool found = false;
  // The space in the compared text is part of the match: a module whose name merely begins with
  // 8723bs does not count.
  while (fgets(line, sizeof line, f) != nullptr)
    if (strncmp(line, "8723bs ", 7) == 0) found = true;
  fclose(f);
  return found;
}

bool wifi_device_present() {
  FILE* f = fopen("/proc/net/dev", "re");
  if (f == nullptr) return false;
  char line[512];
  int n = 0;
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    // The first two lines of /proc/net/dev are column headings.
    if (++n <= 2) continue;
    // The counters after the name hold no colon, so the last colon ends the name even when the
    // name itself contains one.
    char* colon = strrchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    // Names are padded on the left with spaces, which must go before the exact comparison below.
    char* name = line + strspn(line, " ");
    FTM_LOG("[FT_WIFI] [find_wifi_device]%s", name);
    if (strcmp(name, "wlan0") == 0) found = true;
  }
  fclose(f);
  return found;
}

// Sets the mode and then a placeholder network name on wlan0; -1 as soon as either request is
// refused. The interface must exist by now.
int wifi_init_iface() {
  // The socket carries no traffic; it is the handle that the wireless ioctls need.
  board::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    FTM_LOG("socket(AF_INET,SOCK_DGRAM)");
    return -1;
  }
  struct iwreq req;
  memset(&req, 0, sizeof req);
  snprintf(req.ifr_name, sizeof req.ifr_name, "%s", "wlan0");
  req.u.mode = 2;
  FTM_LOG("[WIFI] wifi_init_iface: set mode\n");
  if (board_dev_ioctl(sock.get(), SIOCSIWMODE, &req) < 0) {
    FTM_LOG("ioctl(SIOCSIWMODE)");
    return -1;
  }
  char essid[] = "aaa";
  // Mode and network name share one union inside the request, so the mode is wiped before the name
  // is filled in.
  memset(&req, 0, sizeof req);
  snprintf(req.ifr_name, sizeof req.ifr_name, "%s", "wlan0");
  req.u.essid.pointer = essid;
  req.u.essid.length = static_cast<uint16_t>(strlen(essid));
  FTM_LOG("[WIFI] wifi_init_iface: set essid\n");
  if (board_dev_ioctl(sock.get(), SIOCSIWESSID, &req) < 0) {
    FTM_LOG("ioctl(SIOCSIWESSID)");
    return -1;
  }
  return 0;
}

// Loads the module unless the kernel already lists it, waits for wlan0 to appear and sets it up. A
// driver left loaded by an earlier run is reused, since nothing here unloads it.
int wifi_load_driver() {
  FTM_LOG("[WIFI] wifi_load_driver\n");
  if (!driver_listed()) {
    FTM_LOG("[FT_WIFI] [wifi_load_driver] loading wifi driver ... ...\n");
    std::ifstream in("/system/lib/modules/8723bs.ko", std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open ends the test here, before the empty image could reach the kernel.
    if (!in.is_open() || board_init_module(image.data(), image.size(), "") != 0) {
      FTM_LOG("[FT_WIFI] [wifi_load_driver] failed to load wifi driver!!\n");
      FTM_LOG("[WIFI] wifi_load_driver error\n");
      return -1;
    }
  }
  // Up to 60 looks 50 ms apart, about 3 s. Running out is not an error in itself: without wlan0
  // the first ioctl of wifi_init_iface fails and gives the -1.
  for (int i = 0; i < 60; ++i) {
    if (wifi_device_present()) {
      FTM_LOG("[FT_WIFI] [wifi_load_driver] find wifi device\n");
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(50ms);
  return wifi_init_iface();
}

// ---- Wi-Fi item ---------------------------------------------------------------------------

struct WifiItem {
  ftm_item* self;
  pthread_t worker;
  // Written on one thread and read on the other, hence atomic.
  std::atomic<int> exit_flag, scan_request, connected;
  bool auto_run;
  ProbeScreen screen;
  // The worker keeps a pointer into this array for the access point it joined, so the array must
  // not be refilled while that pointer is in use.
  ApRecord aps[kMaxOpenAps];
  int ap_count;
};

// Tells an automatic run that a link was seen. It makes should_end true, and wifi_entry turns it
// into the pass after the join.
std::atomic<int> g_wifi_connected_mark{0};

// The command's exit status, or -1 when it could not be started or was ended by a signal. A caller
// testing for < 0 therefore lets an ordinary failing exit through.
int shell(const char* cmd) {
  int st = system(cmd);
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Returns whether the connect command itself exited with 0; its status is kept in st across the
// pauses and the link query. Success here does not prove a link, which is why the worker asks
// wifi_link afterwards in either case.
bool wifi_connect(const char* ssid) {
  FTM_LOG("[FT_WIFI] Status : try to connect to %s ...\n", ssid);
  std::this_thread::sleep_for(100ms);
  if (shell("iw dev wlan0 set type managed") < 0) return false;
  std::this_thread::sleep_for(100ms);
  // The access point's name goes to the tool as one argument, never through a shell.
  const char* argv[] = {"iw", "dev", "wlan0", "connect", ssid, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int st = 0;
  // A signal can interrupt the wait; repeating it makes sure the child is collected and st holds
  // its status.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  board::sleep_scaled_ms(2000);
  shell("iw dev wlan0 link > /data/link_results.txt");
  board::sleep_scaled_ms(1000);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Writes a fresh link report and parses it into ap. Callers take 1 as connected and treat other
// values, including the -1 for an unreadable file, as not connected.
int wifi_link(ApRecord* ap) {
  shell("iw dev wlan0 link > /data/link_results.txt");
  FILE* f = fopen("/data/link_results.txt", "re");
  if (f == nullptr) return -1;
  int r = wifi_parse_link(f, &ap->link_signal, ap->bitrate);
  fclose(f);
  return r;
}

void show_connected(WifiItem* w, const ApRecord& ap) {
  w->screen.set("状态: 连接成功\n\n热点名称:%s\n热点地址:\t%s\n信道编号:%d\n信号强度:%d dBm\n连接速率:%s\n\n测试通过\n",
                ap.ssid, ap.bssid, ap.channel, ap.link_signal, ap.bitrate);
  FTM_LOG("[FT_WIFI] %s\n", w->screen.text);
}

// True when the worker should give up its current access point: the item is closing, another scan
// was asked for, or an automatic run already has its link.
bool should_end(WifiItem* w) {
  return w->exit_flag.load() != 0 || w->scan_request.load() != 0 ||
         (g_auto_test.load() != 0 && g_wifi_connected_mark.load() != 0);
}

// Worker of the Wi-Fi item. After bringing the driver up it serves scan requests: scan, try the
// access points in turn, then refresh the link display for a while. It returns on an exit request,
// when no access point could be joined, or once an automatic run has its link.
void* wifi_update_thread(void* arg) {
  auto* w = static_cast<WifiItem*>(arg);
  FTM_LOG("[FT_WIFI] %s: Start\n", "wifi_update_thread");
  w->screen.set("状态: 开始\n");
  w->connected = 0;
  g_bg_wifi = 1;
  if (wifi_load_driver() < 0) {
    w->screen.set("状态: 初始化失败\n");
    FTM_LOG("[FT_WIFI] Initialize WIFI failed!\n");
    board::sleep_scaled_ms(1000);
    return nullptr;
  }
  run_command("ifconfig wlan0 up ");
  board::sleep_scaled_ms(1000);
  for (;;) {
    // wifi_entry raises the request before it creates this thread, so the first round passes
    // straight through. Later rounds idle here in a manual run and leave in an automatic one.
    while (w->scan_request.load() == 0) {
      if (w->exit_flag.load() != 0 || g_auto_test.load() != 0) {
        FTM_LOG("[FT_WIFI] %s: Exit\n", "wifi_update_thread");
        return nullptr;
      }
      std::this_thread::sleep_for(2ms);
    }
    w->ap_count = 0;
    for (int scan = 0; scan < 5; ++scan) {
      // Lowered before each scan; left raised, it would make should_end stop the worker right
      // after its first connection attempt.
      w->scan_request = 0;
      w->screen.set("状态: 扫描中...\n");
      FTM_LOG("[FT_WIFI] Status : Scanning ...\n");
      shell("iw dev wlan0 scan > /data/wifi_results.txt");
      if (FILE* f = fopen("/data/wifi_results.txt", "re")) {
        w->ap_count = wifi_parse_scan(f, w->aps, kMaxOpenAps);
        fclose(f);
      }
      if (w->ap_count > 0) break;
      w->screen.set("状态: 附近没有可用热点\n");
      FTM_LOG("[FT_WIFI] Status : There is no open mode AP here!\n");
    }
    w->screen.set("状态: 连接中...\n");
    ApRecord* joined = nullptr;
    const char* last = "";
    for (int i = 0; i < w->ap_count && joined == nullptr; ++i) {
      ApRecord& ap = w->aps[i];
      last = ap.ssid;
      // Three tries for each access point, counted 2, 1, 0.
      for (int left = 2; left >= 0; --left) {
        FTM_LOG("[FT_WIFI] Status : Connecting to %s ... try %d\n", ap.ssid, left);
        if (!wifi_connect(ap.ssid)) {
          w->screen.set("状态: 连接失败\n");
          FTM_LOG("[FT_WIFI] Status : Connect to AP: %s failed!\n", ap.ssid);
        }
        if (should_end(w)) return nullptr;
        // The link report decides, not the result of wifi_connect, so an attempt reported as
        // failed still counts if the link is up.
        if (wifi_link(&ap) == 1) {
          show_connected(w, ap);
          w->connected = 1;
          // With the mark set, the should_end call in the refresh loop below ends the worker at
          // once.
          if (g_auto_test.load() != 0) g_wifi_connected_mark = 1;
          joined = &ap;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (joined == nullptr) {
      w->screen.set("状态: 连接失败\n");
      FTM_LOG("[FT_WIFI] Status : Connect to AP: %s timeout! \n", last);
      return nullptr;
    }
    // Ten further reads keep signal and bitrate on the screen current; afterwards the worker
    // returns to waiting for a request.
    for (int i = 0; i < 10; ++i) {
      if (should_end(w)) return nullptr;
      if (wifi_link(joined) == 1) {
        show_connected(w, *joined);
        if (g_auto_test.load() != 0) {
          g_wifi_connected_mark = 1;
          return nullptr;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

void wifi_iface_down() {
  g_bg_wifi = 0x900;
  run_command("ifconfig wlan0 down");
  g_bg_wifi = 0x901;
}

// Entry of the Wi-Fi item. The result starts as a fail, so an automatic run that breaks off
// anywhere needs no failure handling of its own.
int wifi_entry(ftm_param* param, void* priv) {
  auto* w = static_cast<WifiItem*>(priv);
  FTM_LOG("[FT_WIFI] %s\n", "wifi_entry");
  w->auto_run = g_auto_test.load() != 0;
  w->screen.setup(param->name, "");
  w->screen.quiet = w->auto_run;
  snprintf(w->screen.text, sizeof w->screen.text, "\n\n\n\n\n\n\n\n\n\n");
  w->exit_flag = 0;
  // Must precede the thread's creation, as the worker's first scan depends on it.
  w->scan_request = 1;
  g_wifi_connected_mark = 0;
  ftm_set_result(w->self, FTM_TEST_FAIL);
  bool started = board::create_thread(&w->worker, wifi_update_thread, w) == 0;
  if (w->auto_run) {
    g_bg_wifi = 0x80;
    g_wifi_running = 1;
    ftm_set_result(w->self, FTM_TEST_FAIL);
    // The join comes before the mark is read, so the worker has finished with it and with the
    // interface.
    join_if(w->worker, &started);
    g_bg_wifi = 0x90;
    if (g_wifi_connected_mark.load() != 0) ftm_set_result(w->self, FTM_TEST_PASS);
    wifi_iface_down();
    g_bg_wifi = 0xFF;
    g_wifi_running = 0;
    return 0;
  }
  w->screen.redraw();
  wait_verdict(w->self, [w] { return w->connected.load() != 0; });
  // Without this flag a worker idling for the next scan request would never return and the join
  // would hang.
  w->exit_flag = 1;
  join_if(w->worker, &started);
  wifi_iface_down();
  return 0;
}

// ---- Bluetooth ----------------------------------------------------------------------------

const BtScanBackend* g_bt_backend = &kHostBtBackend;

struct BtItem {
  ftm_item* self;
  pthread_t worker, monitor;
  // True while there is a monitor thread to join; bt_stop_stack passes it to join_if.
  bool monitor_started;
  // reported is set by the worker once a manual run has found a device, and it is what the verdict
  // wait looks at.
  std::atomic<int> exit_flag, reported;
  bool auto_run;
  ProbeScreen screen;
};

void* bt_monitor_thread(void*) {
  BtScanState& s = bt_scan_state();
  FTM_LOG("[FT_BT] %s #%d", "BT_FM_Thread", 792);
  while (s.stop.load() == 0) {
    FTM_LOG("[FT_BT] bt_init = %d, g_scan_complete =%d\n", s.initialised.load(), s.complete.load());
    // Logs about once a second but sleeps in 100 ms slices, so bt_stop_stack waits little for the
    // thread to notice the stop.
    for (int i = 0; i < 10 && s.stop.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

// Chooses the screen text from the scan state. The lock covers devices and has_list, which a back
// end may be writing at the same time.
std::string bt_text() {
  BtScanState& s = bt_scan_state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.has_list)
    return s.initialised.load() != 0 ? "状态: 开始搜索附近蓝牙设备 \n" : "状态: 蓝牙正在初始化\n";
  if (s.complete.load() != 0) return bt_format_devices(s.devices) + "\n";
  if (s.initialised.load() != 0) return "no device found----End of Device List----\n";
  return "";
}

void bt_stop_stack(BtItem* b) {
  FTM_LOG("[FT_BT] %s #%d", "FM_BT_deinit", 478);
  BtScanState& s = bt_scan_state();
  // Must be set before the join at the end, since the monitor thread loops until it sees it.
  s.stop = 1;
  s.initialised = 0;
  if (g_bt_backend != nullptr) g_bt_backend->stop(&s);
  join_if(b->monitor, &b->monitor_started);
}

void* bt_update_thread(void* arg) {
  auto* b = static_cast<BtItem*>(arg);
  b->reported = 0;
  FTM_LOG("[FT_BT] %s: Start\n", "bt_update_thread");
  g_bg_bt = 0x1001;
  b->screen.set("%s", bt_text().c_str());
  BtScanState& s = bt_scan_state();
  // Has to come before the monitor thread starts: the previous run left stop at 1, which would end
  // the new monitor immediately.
  s.clear();
  b->monitor_started = board::create_thread(&b->monitor, bt_monitor_thread, nullptr) == 0;
  b->screen.set("状态: 蓝牙正在初始化\n");
  g_bg_bt = 0x1002;
  if (g_bt_backend != nullptr) g_bt_backend->start(&s);
  g_bg_bt = 0x1003;
  int polls = 0;
  // 1200 polls 100 ms apart bound the wait to about 120 s, which is how an item without a back end
  // comes to an end.
  for (; polls < 1200 && b->exit_flag.load() == 0; ++polls) {
    g_bg_bt = 0x1004;
    std::string text = bt_text();
    if (b->reported.load() != 0) text += "测试通过\n";
    if (s.found.load() != 0) {
      if (b->auto_run) break;
      if (b->reported.load() == 0) {
        b->reported = 1;
        text += "测试通过\n";
      }
    }
    b->screen.set("%s", text.c_str());
    // Checked after the screen is set, so the final list is shown before the loop ends.
    if (s.done.load() != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  b->screen.append("%s\n", b->reported.load() != 0 || (b->auto_run && s.found.load() != 0) ? "测试通过" : "测试失败");
  // A break leaves polls below 1200, so this branch means the time ran out.
  if (polls >= 1200) {
    g_bg_bt = 0x1005;
    FTM_LOG("[FT_BT] %s: Timeout\n", "bt_update_thread");
  } else {
    g_bg_bt = 0x1006;
    FTM_LOG("[FT_BT] %s: Exit\n", "bt_update_thread");
  }
  return nullptr;
}

int bt_entry(ftm_param* param, void* priv) {
  auto* b = static_cast<BtItem*>(priv);
  FTM_LOG("[FT_BT] %s\n", "bt_entry");
  b->auto_run = g_auto_test.load() != 0;
  b->screen.setup(param->name, "");
  b->screen.quiet = b->auto_run;
  snprintf(b->screen.text, sizeof b->screen.text, "\n\n\n\n\n\n\n\n\n\n");
  b->exit_flag = 0;
  b->monitor_started = false;
  g_bg_bt = 0x100;
  bool started = board::create_thread(&b->worker, bt_update_thread, b) == 0;
  if (b->auto_run) {
    g_bg_bt = 0x110;
    g_bt_running = 1;
    ftm_set_result(b->self, FTM_TEST_FAIL);
    join_if(b->worker, &started);
    g_bg_bt = 0x111;
    // The outcome is read before bt_stop_stack hands the state to the back end again.
    if (bt_scan_state().found.load() != 0) ftm_set_result(b->self, FTM_TEST_PASS);
    bt_stop_stack(b);
    g_bg_bt = 0x1FF;
    g_bt_running = 0;
    return 0;
  }
  b->screen.redraw();
  wait_verdict(b->self, [b] { return b->reported.load() != 0; });
  b->exit_flag = 1;
  join_if(b->worker, &started);
  bt_stop_stack(b);
  return 0;
}

void* bt_preinit_thread(void*) {
  FTM_LOG("[FT_BT] %s #%d", "BT_PreInit_Thread", 744);
  return nullptr;
}

// Host back end: the whole scan is the device file, read at once.
void host_bt_start(BtScanState* s) {
  std::ifstream in("/data/board/bt/devices.txt");
  std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->has_list = in.is_open();
    // The shown list is cut to its first 4096 bytes.
    s->devices = list.substr(0, 4096);
  }
  s->initialised = 1;
  s->complete = 1;
  // A file that opens but is empty counts as a finished scan without a device.
  s->found = in.is_open() && !list.empty() ? 1 : 0;
  s->done = 1;
}
void host_bt_stop(BtScanState*) {}

}  // namespace

// The header's extern declaration gives this const object external linkage and lets g_bt_backend
// point to it further up.
const BtScanBackend kHostBtBackend = {host_bt_start, host_bt_stop};

void bt_set_backend(const BtScanBackend* backend) { g_bt_backend = backend; }

// One instance for the whole program, created at the first call.
BtScanState& bt_scan_state() {
  static BtScanState s;
  return s;
}

void BtScanState::clear() {
  initialised = complete = found = done = stop = 0;
  std::lock_guard<std::mutex> lock(mu);
  has_list = false;
  devices.clear();
}

std::string bt_format_devices(const std::string& list) {
  std::string out = list;
  // Starts at 3 so that i - 3 stays inside the string. In "Phone 12:34" the colon is at 8 and the
  // space at 5, giving "Phone" and "12:34" on separate lines.
  for (size_t i = 3; i < out.size(); ++i)
    if (out[i] == ':' && out[i - 3] == ' ') out[i - 3] = '\n';
  return out;
}

int run_command(const char* cmd) {
  for (int i = 0; i < 5; ++i) {
    if (i > 0) board::sleep_scaled_ms(1000);
    if (shell(cmd) == 0) {
      FTM_LOG("system(%s) OK", cmd);
      return 0;
    }
  }
  FTM_LOG("system(%s) FAIL!\n", cmd);
  return -1;
}

int wifi_item_init() {
  ftm_item* item = ftm_alloc(27, sizeof(WifiItem));
  if (item == nullptr) return -ENOMEM;
  // The item's state lives in the extra bytes requested behind the ftm_item; the braces zero its
  // plain members.
  auto* w = new (item + 1) WifiItem{};
  w->self = item;
  item->background = 1;
  // Both init functions install the same callback, so their order does not matter.
  g_background_items_running = radio_items_running;
  int rc = ftm_register(item, wifi_entry, w);
  if (rc != 0) FTM_LOG("[FT_WIFI] register wifi failed (%d)\n", rc);
  return rc;
}

int bt_item_init() {
  g_bg_bt = 0x10;
  ftm_item* item = ftm_alloc(26, sizeof(BtItem));
  if (item == nullptr) return -ENOMEM;
  auto* b = new (item + 1) BtItem{};
  b->self = item;
  item->background = 1;
  g_background_items_running = radio_items_running;
  int rc = ftm_register(item, bt_entry, b);
  if (rc != 0) FTM_LOG("[FT_BT] register bt failed (%d)\n", rc);
  g_bg_bt = 0x20;
  pthread_t t;
  // Nobody joins this thread, so it is detached to free its resources when it returns.
  if (board::create_thread(&t, bt_preinit_thread, nullptr) == 0) pthread_detach(t);
  g_bg_bt = 0x30;
  return rc;
}
