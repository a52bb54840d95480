/*
 * Runs the proximity, accelerometer and accelerometer calibration tests on one shared sensor
 * device, which sensors_module_init must open before the entries can find a sensor. An entry
 * resets its item's state, starts threads that poll the device and draw the screen, waits in
 * wait_verdict, then raises exit_flag and joins the threads. Proximity events travel from the poll
 * thread to the display thread through g_ring, while the accelerometer item shares its latest
 * reading under a mutex. Calibration is an external program, run on its own thread and steered by
 * atomic flags.
 */
#include "sensor_items.h"

#include <errno.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "board/board_rt.h"
#include "ftm_log.h"
#include "item_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Sensor modules put the size of the event struct in its version field, so another value means a
// different layout and the data cannot be read.
constexpr int kEventVersion = sizeof(sensors_event_t);

// fail_fmt must take two strings, the sensor name and the error text. The device returns a
// negative errno, hence the sign change for strerror.
bool activate(const sensor_t& s, int on, const char* fail_fmt) {
  SensorAccess& a = sensor_access();
  int err = a.dev->activate(a.dev, s.handle, on);
  if (err != 0) {
    FTM_LOG(fail_fmt, s.name, strerror(-err));
    return false;
  }
  return true;
}

void deactivate_all() {
  SensorAccess& a = sensor_access();
  for (int i = 0; i < a.count; ++i) activate(a.list[i], 0, "deactivate() for '%s'failed (%s)\n");
}

void log_names() {
  SensorAccess& a = sensor_access();
  for (int i = 0; i < a.count; ++i) FTM_LOG("%s:%s\n", "sensors", a.list[i].name);
}

// Whether the module gave sensors; when it did, their names are logged and all deactivated.
bool sensors_ready(const char* thread) {
  SensorAccess& a = sensor_access();
  if (a.dev == nullptr || a.count <= 0) {
    FTM_LOG("%s: no sensor found, scount = %d\n", thread, a.count);
    return false;
  }
  log_names();
  deactivate_all();
  return true;
}

const sensor_t* first_of_type(int type) {
  SensorAccess& a = sensor_access();
  for (int i = 0; i < a.count; ++i)
    if (a.list[i].type == type) return &a.list[i];
  return nullptr;
}

// ---- Calibration (shared by the accelerometer items) --------------------------------------

struct Calibration {
  // A key press sets request, and the calibration thread clears it when the run is over. done and
  // ok keep the outcome of the last run until the next one starts; ok is set only for exit code 0.
  std::atomic<int> request{0}, done{0}, ok{0};
};

void run_calibration(Calibration* c, bool log_wexit) {
  // The old outcome is cleared first, so the screen does not show it while the new run is going
  // on.
  c->done = 0;
  c->ok = 0;
  const char* argv[] = {"invn_cal_accel", "cal", "/fxt/accel_cal.txt", nullptr};
  pid_t pid;
  int st = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno. A failed
  // start still reaches the end of the function, so done is set with ok at 0.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    FTM_LOG("system error!!\n");
  } else {
    // A signal can interrupt the wait; without the repeat the child's status would be missed.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (log_wexit)
      FTM_LOG("exit system value = [0x%x],WEXITSTATUS(%d)\n", st, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    else
      FTM_LOG("exit system value = [0x%x]\n", st);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      FTM_LOG("run shell script successfully!!\n");
      c->ok = 1;
    } else if (WIFEXITED(st)) {
      FTM_LOG("run shell script fail, script exit code: %d\n", WEXITSTATUS(st));
    } else {
      FTM_LOG("exit status = [%d]\n", st);
    }
  }
  // Cleared only now, so a key press during the run does not queue another one. done comes last,
  // so whoever sees it set also finds the final ok.
  c->request = 0;
  c->done = 1;
}

void calibration_loop(Calibration* c, const std::atomic<int>* exit_flag, bool log_wexit, const char* prefix,
                      const char* name) {
  while (exit_flag->load() == 0) {
    // Blocks until the child has ended, so exit_flag is noticed only after that and joining this
    // thread can take as long as a calibration.
    if (c->request.load() != 0) run_calibration(c, log_wexit);
    std::this_thread::sleep_for(200ms);
  }
  FTM_LOG("%s %s: Exit\n", prefix, name);
}

// Checks an event the accelerometer way; true for an accelerometer event.
bool accel_event(const sensors_event_t& e, const char* prefix) {
  if (e.version != kEventVersion) {
    FTM_LOG("%s incorrect event version (version=%d, expected=%d", prefix, e.version, kEventVersion);
    return false;
  }
  if (e.type != SENSOR_TYPE_ACCELEROMETER) {
    FTM_LOG("%s unknown sensor data=%d, value=<%f,%f,%f, ...>\n", prefix, e.type, e.data[0], e.data[1],
            e.data[2]);
    return false;
  }
  return true;
}

// ---- Light and proximity ------------------------------------------------------------------

SensorRing g_ring;
ProximityState g_prox;

// exit_flag stops both threads. The display thread sets item_passed, and the verdict condition in
// alsps_entry reads it.
struct AlspsItem {
  ftm_item* self;
  std::atomic<int> exit_flag;
  std::atomic<int> item_passed;
  ProbeScreen screen;
  pthread_t display, poll;
};

void* alsps_poll_thread(void* arg) {
  auto* d = static_cast<AlspsItem*>(arg);
  SensorAccess& a = sensor_access();
  FTM_LOG("[ALSPS] %s: Start\n", "alsps_poll_iv_thread");
  for (int i = 0; i < a.count; ++i) {
    const sensor_t& s = a.list[i];
    if (s.type != SENSOR_TYPE_PROXIMITY) continue;
    // On a failure the thread ends without delivering events; the display thread then idles until
    // exit_flag is raised.
    if (!activate(s, 1, "[ALSPS] activate() for '%s'failed (%s)\n")) return nullptr;
    FTM_LOG("[ALSPS] %s: active the sensors<type = %d> succed!!!\n", "alsps_poll_iv_thread", s.type);
    // The period is in nanoseconds, so this asks for an event every 200 ms.
    int err = a.dev->setDelay(a.dev, s.handle, 200000000);
    if (err != 0) {
      FTM_LOG("[ALSPS] activate() for '%s'failed (%s)\n", s.name, strerror(-err));
      return nullptr;
    }
    FTM_LOG("[ALSPS] %s: set delay the sensors<type = %d> succed!!!\n", "alsps_poll_iv_thread", s.type);
  }
  // Static to keep 256 events off the thread's stack. That works because alsps_entry joins this
  // thread before it returns, so two runs do not share the buffer.
  static sensors_event_t batch[256];
  while (d->exit_flag.load() == 0) {
    int n = a.dev->poll(a.dev, batch, 256);
    if (n < 0) {
      FTM_LOG("[ALSPS] Light & Proximity poll() failed!!\n");
      continue;
    }
    FTM_LOG("[ALSPS] read Light & Proximity %d events:\n", n);
    // poll may have blocked past the end of the test, so the flag is read again and a late batch
    // is dropped.
    if (d->exit_flag.load() != 0) break;
    g_ring.append(batch, n);
  }
  for (int i = 0; i < a.count; ++i)
    if (a.list[i].type == SENSOR_TYPE_PROXIMITY) activate(a.list[i], 0, "deactivate() for '%s'failed (%s)\n");
  FTM_LOG("[ALSPS] %s: Exit, dat->exit_thd=%d\n", "alsps_poll_iv_thread", d->exit_flag.load());
  return nullptr;
}

void* alsps_display_thread(void* arg) {
  auto* d = static_cast<AlspsItem*>(arg);
  FTM_LOG("[ALSPS] %s: Start\n", "alsps_update_iv_thread");
  d->screen.set("距离传感器:%d(0接近,1远离)\n", g_prox.latest);
  while (d->exit_flag.load() == 0) {
    // Called once per round, after the ring was drained, so a change is judged from the last two
    // proximity events and not from each event in between.
    if (g_prox.check()) {
      d->screen.append("距离传感器测试通过\n");
      d->item_passed = 1;
    }
    d->screen.redraw();
    while (g_ring.empty() && d->exit_flag.load() == 0) std::this_thread::sleep_for(10ms);
    // Takes everything waiting before the next redraw, so the screen shows the newest value.
    sensors_event_t e;
    while (d->exit_flag.load() == 0 && g_ring.take(&e)) g_prox.take(e);
    d->screen.set("距离传感器:%d(0接近,1远离)\n", g_prox.latest);
  }
  d->screen.append("\nALSPS-Sensor TEST PASS!!!");
  // The state is global, so it is reset here to keep this run's changes from counting in the next
  // one.
  g_prox = ProximityState{};
  FTM_LOG("[ALSPS] %s: Exit, dat->exit_thd=%d\n", "alsps_update_iv_thread", d->exit_flag.load());
  return nullptr;
}

int alsps_entry(ftm_param* param, void* priv) {
  auto* d = static_cast<AlspsItem*>(priv);
  SensorAccess& a = sensor_access();
  FTM_LOG("[ALSPS] %s\n", "alsps_entry");
  d->screen.setup(param->name, "");
  d->screen.set("初始化...\n");
  d->exit_flag = 0;
  d->item_passed = 0;
  if (a.dev == nullptr || a.count <= 0) {
    FTM_LOG("%s: no sensor found, scount = %d\n", "alsps_entry", a.count);
    return 0;
  }
  log_names();
  for (int i = 0; i < a.count; ++i) activate(a.list[i], 0, "deactivate() for '%s'failed (%s)\n");
  // Moves both indexes, so it has to happen before the threads that use the ring are started.
  g_ring.clear();
  bool poll_started = board::create_thread(&d->poll, alsps_poll_thread, d) == 0;
  bool display_started = board::create_thread(&d->display, alsps_display_thread, d) == 0;
  d->screen.redraw();
  wait_verdict(d->self, [d] { return d->item_passed.load() == 1; });
  d->exit_flag = 1;
  join_if(d->display, &display_started);
  // The poll thread ends at its next poll; joined here so the next run never shares the ring
  // with it.
  join_if(d->poll, &poll_started);
  return 0;
}

// ---- Accelerometer ------------------------------------------------------------------------

std::atomic<int> g_seen[6];  // x+, x-, y+, y-, z+, z-
// A direction stays marked in g_seen once it was reached, until clear_orientation; either
// direction of an axis is enough to set the axis flag here.
std::atomic<int> g_axis_x{0}, g_axis_y{0}, g_axis_z{0};

struct GsensorItem {
  ftm_item* self;
  std::mutex mu;  // x, y, z and the position text
  float x, y, z;
  char position[8];
  Calibration cal;
  std::atomic<int> exit_flag;
  ProbeScreen screen;
  pthread_t update, display, calib;
  // Written by the display thread, which starts the calibration thread, so the entry may use it
  // only after joining the display thread.
  bool calib_started;
  std::atomic<int> axes_passed, position_ok;
};

void clear_orientation() {
  for (auto& s : g_seen) s = 0;
  g_axis_x = g_axis_y = g_axis_z = 0;
}

void* gsensor_update_thread(void* arg) {
  auto* d = static_cast<GsensorItem*>(arg);
  SensorAccess& a = sensor_access();
  FTM_LOG("[ACC] %s: Start\n", "gsensor_update_iv_thread");
  if (!sensors_ready("gsensor_update_iv_thread")) return nullptr;
  const sensor_t* acc = first_of_type(SENSOR_TYPE_ACCELEROMETER);
  if (acc == nullptr) {
    d->screen.set("%s %s", "检测不到", "加速度传感器");
    FTM_LOG("%s: msensor is not found\n", "gsensor_update_iv_thread");
    return nullptr;
  }
  if (!activate(*acc, 1, "[ACC] activate() for '%s'failed (%s)\n")) {
    d->screen.set("初始化失败\n");
    return nullptr;
  }
  FTM_LOG("[ACC] %s: active the sensors<type = %d> succed!!!\n", "gsensor_update_iv_thread", acc->type);
  bool first = true;
  char last_position[8] = "";
  sensors_event_t batch[16];
  while (d->exit_flag.load() == 0) {
    int n = a.dev->poll(a.dev, batch, 16);
    if (n < 0) {
      FTM_LOG("[ACC] Acc poll() failed!!\n");
      continue;
    }
    // The whole first batch is thrown away, so positions are judged from the second one on.
    if (first) {
      first = false;
      FTM_LOG("[ACC] Ignore first poll data\n");
      continue;
    }
    std::lock_guard<std::mutex> lock(d->mu);
    for (int i = 0; i < n; ++i) {
      if (!accel_event(batch[i], "[ACC]")) continue;
      d->x = batch[i].data[0];
      d->y = batch[i].data[1];
      d->z = batch[i].data[2];
    }
    // Judged once per batch, from its last accelerometer event. A batch without one leaves the
    // earlier values in place.
    const char* pos = accel_position(d->x, d->y, d->z);
    snprintf(d->position, sizeof d->position, "%s", pos);
    static const char* kNames[6] = {"x+", "x-", "y+", "y-", "z+", "z-"};
    // "NG" matches none of the names, so a tilted or moving device marks no direction.
    for (int i = 0; i < 6; ++i)
      if (strcmp(pos, kNames[i]) == 0) g_seen[i] = 1;
    if (g_seen[0] || g_seen[1]) g_axis_x = 1;
    if (g_seen[2] || g_seen[3]) g_axis_y = 1;
    if (g_seen[4] || g_seen[5]) g_axis_z = 1;
    // MMI needs all three axes, so the device has to be turned; in the other modes the z axis is
    // enough.
    if (get_test_mode() == FTM_MODE_MMI) d->axes_passed = g_axis_x && g_axis_y && g_axis_z;
    else d->axes_passed = g_axis_z.load();
    // Logs a position only when it differs from the last one, not for each batch.
    if (strcmp(pos, last_position) != 0) {
      FTM_LOG("[ACC] position %s\n", pos);
      snprintf(last_position, sizeof last_position, "%s", pos);
    }
  }
  activate(*acc, 0, "deactivate() for '%s'failed (%s)\n");
  FTM_LOG("[ACC] %s: Exit\n", "gsensor_update_iv_thread");
  return nullptr;
}

void* gsensor_cal_thread(void* arg) {
  auto* d = static_cast<GsensorItem*>(arg);
  calibration_loop(&d->cal, &d->exit_flag, true, "[ACC]", "gsensor_cali_system_iv_thread");
  return nullptr;
}

void* gsensor_display_thread(void* arg) {
  auto* d = static_cast<GsensorItem*>(arg);
  FTM_LOG("[ACC] %s: Start\n", "gsensor_cali_update_iv_thread");
  d->calib_started = board::create_thread(&d->calib, gsensor_cal_thread, d) == 0;
  while (d->exit_flag.load() == 0) {
    float x, y, z;
    char pos[8];
    {
      // The reading is copied out so that mu is released before the UI lock is taken; the two are
      // not held together here.
      std::lock_guard<std::mutex> lock(d->mu);
      x = d->x;
      y = d->y;
      z = d->z;
      snprintf(pos, sizeof pos, "%s", d->position[0] ? d->position : "NG");
    }
    bool running = d->cal.request.load() != 0;
    bool done = d->cal.done.load() != 0, ok = d->cal.ok.load() != 0;
    // Held from the first set to the redraw, so code that takes the same lock does not meet
    // half-built text.
    std::unique_lock<std::recursive_mutex> ui(ui_lock());
    if (get_test_mode() == FTM_MODE_MMI) {
      d->screen.set("%s\n%s", "请开始校准!!", "开始校准前务必保持手机水平静止!!!!\n");
      if (done) d->screen.append("%s", ok ? "校准成功!!\n" : "加速度传感器校准：校准失败，请重试...\n");
      // In MMI mode the readings appear, and position_ok can be set, only after a successful
      // calibration. A new run clears ok, which hides them again.
      if (ok) {
        FTM_LOG("mmi:gsensor_z_pass_flag=%d\n", g_axis_z.load());
        d->screen.append("\nAcc Value:<X=%+2.1f Y=%+2.1f Z=%+2.1f>\n", x, y, z);
        d->screen.append("%s:%s\n", "position", pos);
        d->screen.append("X:%-16s\nY:%-16s\nZ:%-16s\n", g_axis_x ? "pass" : "testing", g_axis_y ? "pass" : "testing",
                         g_axis_z ? "pass" : "testing");
        // Here each of the six positions will do; it need not be a flat one.
        d->position_ok = strcmp(pos, "NG") != 0;
      }
      if (running) d->screen.append("加速度传感器校准：正在进行...\n");
      if (d->axes_passed && ok && d->position_ok) d->screen.append("\n按菜单键通过\n按返回键失败\n");
    } else {
      FTM_LOG("pcba:gsensor_z_pass_flag=%d\n", g_axis_z.load());
      d->screen.set("Acc Value:<X=%+2.1f Y=%+2.1f Z=%+2.1f>\n", x, y, z);
      d->screen.append("%s:%s\n", "position", pos);
      d->screen.append("Z:%-16s\n", g_axis_z ? "pass" : "testing");
      d->axes_passed = g_axis_z.load();
      // In this branch the device has to lie flat at the moment, on its front or its back, while
      // axes_passed only says that it once did.
      d->position_ok = strcmp(pos, "z+") == 0 || strcmp(pos, "z-") == 0;
      if (running) d->screen.append("加速度传感器校准：正在进行...\n");
      if (done) d->screen.append("%s", ok ? "校准成功!!\n" : "加速度传感器校准：校准失败，请重试...\n");
      if (d->axes_passed && d->position_ok) d->screen.append("\n按菜单键通过\n按返回键失败\n");
    }
    d->screen.redraw();
    ui.unlock();
    std::this_thread::sleep_for(200ms);
  }
  FTM_LOG("[ACC] %s: Exit\n", "gsensor_cali_update_iv_thread");
  return nullptr;
}

int gsensor_entry(ftm_param* param, void* priv) {
  auto* d = static_cast<GsensorItem*>(priv);
  FTM_LOG("[ACC] %s\n", "gsensor_entry");
  d->screen.setup(param->name, "开始校准");
  d->screen.set("初始化...\n");
  clear_orientation();
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->x = d->y = d->z = 0;
    d->position[0] = '\0';
  }
  // Reset before the threads start, so a calibration from an earlier run cannot count towards this
  // verdict.
  d->cal.request = d->cal.done = d->cal.ok = 0;
  d->exit_flag = 0;
  d->axes_passed = d->position_ok = 0;
  d->calib_started = false;
  bool update_started = board::create_thread(&d->update, gsensor_update_thread, d) == 0;
  bool display_started = board::create_thread(&d->display, gsensor_display_thread, d) == 0;
  d->screen.redraw();
  wait_verdict(
      d->self,
      [d] {
        FTM_LOG("MENU:%s\n", "gsensor_cap_result_key");
        int mode = get_test_mode();
        // MMI also needs a successful calibration, PCBA does not. In another mode the condition is
        // false, so the item cannot be passed.
        return (mode == FTM_MODE_MMI && d->axes_passed && d->cal.ok && d->position_ok) ||
               (mode == FTM_MODE_PCBA && d->axes_passed && d->position_ok);
      },
      [d](int key) {
        // Only raises the flag; the calibration thread picks it up at its next look, up to 200 ms
        // later.
        if (key == kKeyHome) d->cal.request = 1;
      });
  clear_orientation();
  d->exit_flag = 1;
  FTM_LOG("[ACC] wait for gsensor_update_iv_thread... \n");
  join_if(d->update, &update_started);
  // Joined before calib, because the display thread fills in the calib handle and calib_started.
  join_if(d->display, &display_started);
  join_if(d->calib, &d->calib_started);
  return 0;
}

// ---- Accelerometer calibration ------------------------------------------------------------

struct GsCalItem {
  ftm_item* self;
  Calibration cal;
  std::atomic<int> exit_flag;
  ProbeScreen screen;
  pthread_t display, poll, calib;
  // Both flags are set by the display thread, so they are final only once it has been joined.
  bool poll_started, calib_started;
};

void* gs_cal_poll_thread(void* arg) {
  auto* d = static_cast<GsCalItem*>(arg);
  SensorAccess& a = sensor_access();
  FTM_LOG("[GSC] %s: Start\n", "gsensor_poll_iv_thread");
  if (!sensors_ready("gsensor_poll_iv_thread")) return nullptr;
  const sensor_t* acc = first_of_type(SENSOR_TYPE_ACCELEROMETER);
  if (acc == nullptr || !activate(*acc, 1, "[GSC] activate() for '%s'failed (%s)\n")) return nullptr;
  FTM_LOG("[GSC] %s: active the sensors<type = %d> succed!!!\n", "gsensor_poll_iv_thread", acc->type);
  sensors_event_t batch[16];
  while (d->exit_flag.load() == 0) {
    int n = a.dev->poll(a.dev, batch, 16);
    if (n < 0) {
      FTM_LOG("[GSC] Acc poll() failed!!\n");
    } else {
      FTM_LOG("[GSC] read acc %d events:\n", n);
      // The events are only checked and logged. The verdict depends on the calibration program's
      // exit code, not on these values.
      for (int i = 0; i < n; ++i) accel_event(batch[i], "[GSC]");
    }
    std::this_thread::sleep_for(100ms);
  }
  activate(*acc, 0, "deactivate() for '%s'failed (%s)\n");
  FTM_LOG("[GSC] %s: Exit\n", "gsensor_poll_iv_thread");
  return nullptr;
}

void* gs_cal_system_thread(void* arg) {
  auto* d = static_cast<GsCalItem*>(arg);
  calibration_loop(&d->cal, &d->exit_flag, false, "[GSC]", "gs_cali_system_iv_thread");
  return nullptr;
}

void* gs_cal_display_thread(void* arg) {
  auto* d = static_cast<GsCalItem*>(arg);
  FTM_LOG("[GSC] %s: Start\n", "gs_cali_update_iv_thread");
  // The display thread starts the other two, which is why gs_cal_entry joins it first.
  d->poll_started = board::create_thread(&d->poll, gs_cal_poll_thread, d) == 0;
  d->calib_started = board::create_thread(&d->calib, gs_cal_system_thread, d) == 0;
  while (d->exit_flag.load() == 0) {
    {
      // Keeps the text from being drawn while it is put together from its parts.
      std::lock_guard<std::recursive_mutex> ui(ui_lock());
      d->screen.set("%s", d->cal.request.load() != 0 ? "加速度传感器校准：正在进行...\n" : "");
      if (d->cal.done.load() != 0)
        d->screen.append("%s", d->cal.ok.load() != 0 ? "校准成功!!\n" : "加速度传感器校准：校准失败，请重试...\n");
      d->screen.append("开始校准前务必保持手机水平静止!!!!\n");
    }
    std::this_thread::sleep_for(200ms);
  }
  FTM_LOG("[GSC] %s: Exit\n", "gs_cali_update_iv_thread");
  return nullptr;
}

int gs_cal_entry(ftm_param* param, void* priv) {
  auto* d = static_cast<GsCalItem*>(priv);
  FTM_LOG("\n");
  d->screen.setup(param->name, "开始校准");
  snprintf(d->screen.text, sizeof d->screen.text, "初始化...\n");
  d->exit_flag = 0;
  d->cal.request = d->cal.done = d->cal.ok = 0;
  d->poll_started = d->calib_started = false;
  bool display_started = board::create_thread(&d->display, gs_cal_display_thread, d) == 0;
  d->screen.redraw();
  // Passes on the latest calibration: starting another one clears ok until that run succeeds.
  wait_verdict(d->self, [d] { return d->cal.ok.load() != 0; },
               [d](int key) {
                 if (key == kKeyHome) d->cal.request = 1;
               });
  d->exit_flag = 1;
  // The order matters: while the display thread runs, the handles and flags of the other two may
  // still change.
  join_if(d->display, &display_started);
  join_if(d->poll, &d->poll_started);
  join_if(d->calib, &d->calib_started);
  return 0;
}

// Allocates record and private data as one block and builds T right behind the record. T needs a
// self member; the braces zero the members that have no initial value of their own, such as thread
// handles.
template <class T>
int register_item(int id, ftm_entry_fn entry, const char* what) {
  ftm_item* item = ftm_alloc(id, sizeof(T));
  if (item == nullptr) return -ENOMEM;
  T* d = new (item + 1) T{};
  d->self = item;
  int rc = ftm_register(item, entry, d);
  if (rc != 0) FTM_LOG("%s register failed (%d)\n", what, rc);
  return rc;
}

}  // namespace

SensorAccess& sensor_access() {
  static SensorAccess a;
  return a;
}

const char* sensor_type_name(int type) {
  switch (type) {
    case 1: return "Acc";
    case 2: return "Mag";
    case 3: return "Ori";
    case 4: return "Gyr";
    case 5: return "Lux";
    case 8: return "Prx";
    default: return "ukn";
  }
}

int sensors_module_init() {
  FTM_LOG("[SENSORS] %s: Start\n", "sensors_load");
  const hw_module_t* module = nullptr;
  sensors_poll_device_t* dev = nullptr;
  int err = hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module);
  if (err == 0) err = sensors_open(module, &dev);
  if (err != 0) {
    FTM_LOG("sensors_open() failed (%s)\n", strerror(-err));
    FTM_LOG("[SENSORS] %s: msensor_open FAIL!!\n", "sensors_init");
    return -1;
  }
  SensorAccess& a = sensor_access();
  const sensor_t* list = nullptr;
  // The module's function takes a non-const pointer, hence the cast. The list it fills in belongs
  // to the module, so only the pointer is kept.
  int count = reinterpret_cast<const sensors_module_t*>(module)->get_sensors_list(
      const_cast<sensors_module_t*>(reinterpret_cast<const sensors_module_t*>(module)), &list);
  a.dev = dev;
  a.list = list;
  // A negative count or a null list is stored as 0, so loops over count do not touch a null list.
  a.count = count > 0 && list != nullptr ? count : 0;
  FTM_LOG("%s:%d sensors found!\n", "sensors_init", a.count);
  for (int i = 0; i < a.count; ++i) FTM_LOG("%s:%s\n", "sensors_init", a.list[i].name);
  // Sensors start switched off. A failure ends the init with its error, but the device and list
  // are already stored and stay usable by the items.
  for (int i = 0; i < a.count; ++i) {
    int e = dev->activate(dev, a.list[i].handle, 0);
    if (e != 0) {
      FTM_LOG("activate() for '%s'failed (%s)\n", a.list[i].name, strerror(-e));
      return e;
    }
  }
  return 0;
}

int alsps_item_init() { return register_item<AlspsItem>(34, alsps_entry, "[ALSPS]"); }
int gsensor_item_init() { return register_item<GsensorItem>(31, gsensor_entry, "[ACC]"); }
int gsensor_cal_item_init() { return register_item<GsCalItem>(32, gs_cal_entry, "[GSC]"); }

void SensorRing::clear() {
  memset(ev_, 0, sizeof ev_);
  write_ = 0;
  read_ = 0;
}

// Equal indexes mean an empty ring. The position must lie from 0 to kSize - 1, since append and
// take use it as an index without a check.
void SensorRing::set_indexes(int at) {
  write_ = at;
  read_ = at;
}

void SensorRing::append(const sensors_event_t* events, int n) {
  int w = write_.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    ev_[w] = events[i];
    // The index wraps after the last slot: kSize - 1 is followed by 0.
    w = w == kSize - 1 ? 0 : w + 1;
  }
  // Stored once, after the copying, with release order: a reader that sees the new index also sees
  // the events before it.
  write_.store(w, std::memory_order_release);
}

bool SensorRing::take(sensors_event_t* out) {
  int r = read_.load(std::memory_order_relaxed);
  // The acquire load pairs with the release store in append, so the slot is fully written before
  // it is copied out.
  if (r == write_.load(std::memory_order_acquire)) return false;
  *out = ev_[r];
  read_.store(r == kSize - 1 ? 0 : r + 1, std::memory_order_release);
  return true;
}

bool ProximityState::take(const sensors_event_t& e) {
  // The only case that returns false. An event of an unknown type is logged and still returns
  // true, with the state unchanged.
  if (e.version != kEventVersion) {
    FTM_LOG("[ALSPS] incorrect event version (version=%d, expected=%d", e.version, kEventVersion);
    return false;
  }
  if (e.type == SENSOR_TYPE_LIGHT) {
    light = static_cast<int>(e.data[0]);
    FTM_LOG("sensor=%s, value=<%4Xh>\n", sensor_type_name(e.type), static_cast<unsigned>(light));
  } else if (e.type == SENSOR_TYPE_PROXIMITY) {
    // Shifted for every proximity event, even one with an equal value, so a repeated reading makes
    // both values the same again.
    previous = latest;
    // The fraction is cut off, so a distance of 0.9 counts as 0.
    latest = static_cast<int>(e.data[0]);
    FTM_LOG("sensor=%s, value=<%4Xh>\n", sensor_type_name(e.type), static_cast<unsigned>(latest));
  } else {
    FTM_LOG("[ALSPS] unknown sensor data=%d, value=<%f,%f,%f, ...>\n", e.type, e.data[0], e.data[1], e.data[2]);
  }
  return true;
}

bool ProximityState::check() {
  // Passing takes two counted changes: going from 1 to 0 makes one, going back to 1 makes the
  // second. After that passed stays set, whatever the values do.
  if (latest != previous) ++changes;
  if (changes >= 2 || passed) passed = true;
  return passed;
}

const char* accel_position(float x, float y, float z) {
  // Gravity is about 9.8 m/s², so at rest one axis carries nearly all of it and the other two must
  // stay below 1 either way. The limits are exclusive, and z is allowed up to 11 where x and y
  // stop at 10: (0.2, -0.3, 10.5) gives "z+", but (10.5, 0, 0) gives "NG".
  auto small = [](float v) { return fabsf(v) < 1; };
  if (x > 8 && x < 10 && small(y) && small(z)) return "x+";
  if (x > -10 && x < -8 && small(y) && small(z)) return "x-";
  if (y > 8 && y < 10 && small(x) && small(z)) return "y+";
  if (y > -10 && y < -8 && small(x) && small(z)) return "y-";
  if (z > 8 && z < 11 && small(x) && small(y)) return "z+";
  if (z > -11 && z < -8 && small(x) && small(y)) return "z-";
  return "NG";
}
