// The requests the board answers itself: hardware checks (battery, display, vibrator,
// backlight, storage card, camera, audio loop), radio checks through the radio-test library,
// identities and addresses, test results and the battery ADC.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "board/board_rt.h"
#include "fxt/fxt_device.h"
#include "fxt/fxt_file.h"
#include "fxt/fxt_log.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"
#include "hzr.h"
#include "support/pub_util.h"

namespace {

// Answers test requests on the board itself, through kernel nodes, small files, helper programs
// and the hzr library. A handler reads its atoms from the request, does the work, then builds and
// sends its own answer through begin, ok, one_int or answer. Failures come back as an error code,
// in some handlers after an error message was sent. Shared state is the remembered brightness, the
// Wi-Fi running flag and receive channel, and the camera table; Wi-Fi must be started before its
// transmit and receive tests.
constexpr char kBatteryVoltage[] = "/sys/class/power_supply/battery/voltage_now";
constexpr char kBatteryTemp[] = "/sys/class/power_supply/battery/temp";
constexpr char kVibrator[] = "/sys/class/timed_output/vibrator/enable";
constexpr char kButtonBacklight[] = "/sys/class/leds/button-backlight/brightness";
constexpr char kLcdBrightness[] = "/sys/class/leds/lcd-backlight/brightness";
constexpr char kBatteryNode[] = "/proc/driver/vexal_battery";
constexpr char kWifiDbg[] = "/data/local/wifi/wifi_dbg_file.txt";
constexpr char kUsbSerial[] = "/fxt/usb_serial";
constexpr char kAudioModule[] = "/system/lib/hw/audio.primary.kt7310.fxt.so";

// Level found before the first change, or -1 if it could not be read.
int g_brightness = -1;
// Kept apart from the value so that a failed first read is not tried again later, when the node
// would already hold a level set by a request.
bool g_brightness_read = false;
// Follows the successful hzr_wifiCtrl calls; Wi-Fi operations 3 to 6 are refused while it is 0.
int g_wifi_running = 0;
// Channel of the last receive start, needed again when reception is stopped.
int g_wifi_rx_channel = 6;

int32_t answer(uint32_t channel, fxt_record_st* rsp) { return fxt_send_msg(channel, rsp); }

// Clears the whole record before writing the head, so it must come before any atom is added.
void begin(fxt_record_st* rsp, uint8_t id) {
  memset(rsp, 0, sizeof(*rsp));
  fxt_msg_init(rsp->data, id);
}

// Atom 1 carries the result, and 0 means success.
int32_t ok(uint32_t channel, fxt_record_st* rsp, uint8_t id) {
  begin(rsp, id);
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}

// Puts the value atom ahead of the result atom.
int32_t one_int(uint32_t channel, fxt_record_st* rsp, uint8_t id, uint8_t atom, int32_t v) {
  begin(rsp, id);
  fxt_msg_add_int(rsp->data, atom, v);
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}

// The default flags leave out O_CREAT, so a missing kernel node is an error and no plain file
// appears in its place. The text goes out in one write, and a short write counts as failure.
bool write_text(const char* path, const std::string& text, int flags = O_WRONLY | O_TRUNC) {
  const int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return done;
}

// Takes the leading number and ignores what follows it. *v keeps the caller's value if the file
// cannot be opened or holds no number.
bool read_unsigned(const char* path, unsigned long* v, const char* what) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    FXT_LOGE("fopen error: errno=%d (%s)", errno, what);
    return false;
  }
  const bool got = fscanf(f, "%lu", v) == 1;
  if (!got) FXT_LOGE("fscanf error: errno=%d (%s)", errno, what);
  fclose(f);
  return got;
}

// The mkdir results are ignored because the directories normally exist already. O_APPEND keeps
// earlier lines.
void append_dbg(const std::string& line) {
  mkdir("/data/local", 0777);
  mkdir("/data/local/wifi", 0777);
  write_text(kWifiDbg, line + "\n", O_WRONLY | O_CREAT | O_APPEND);
}

// Changes the path first and then descends; opendir fails on a plain file, which ends the
// recursion. One failure makes the result -1 but does not stop the walk. The mode needs read and
// search bits for directories, as 0555 has, or an unprivileged caller could not list them
// afterwards.
int chmod_tree(const char* path, mode_t mode) {
  int rc = chmod(path, mode);
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string child = std::string(path) + "/" + e->d_name;
      if (chmod_tree(child.c_str(), mode) != 0) rc = -1;
    }
    closedir(d);
  }
  return rc;
}

// ---- Camera: the one place the video driver is asked ---------------------------------------
int real_camera_open(const char* path) { return open(path, O_RDWR | O_CLOEXEC); }
int real_camera_ioctl(int fd, unsigned long req, int* arg) { return ioctl(fd, req, arg); }
void real_camera_close(int fd) { close(fd); }
fxt_camera_ops_st g_real_camera = {real_camera_open, real_camera_ioctl, real_camera_close};
// The camera handlers call through this pointer, so another table can replace the driver calls.
fxt_camera_ops_st* g_camera = &g_real_camera;

// ---- Audio loop ------------------------------------------------------------------------------
using codec_loop_fn = int (*)(int, int);

// Runs codec_loop_test(type, on) with a module handle of its own: the loader counts the
// handles, so the module stays loaded while any call is inside it.
int32_t audio_loop_call(int type, int on) {
  void* h = dlopen(kAudioModule, RTLD_LAZY);
  if (h == nullptr) {
    const char* e = dlerror();
    FXT_LOGE("call dlopen fail: - %s", e != nullptr ? e : "");
    return ERR_SYSCALL_FAILED;
  }
  auto fn = reinterpret_cast<codec_loop_fn>(dlsym(h, "codec_loop_test"));
  if (fn == nullptr) {
    const char* e = dlerror();
    FXT_LOGE("call dlopen fail: - %s", e != nullptr ? e : "");
    dlclose(h);
    return ERR_SYSCALL_FAILED;
  }
  // The function's own return value is just logged. ERR_NONE from here means that the module was
  // loaded and the function returned, not that the loop reported success.
  const int rv = fn(type, on);
  FXT_LOGD("codec_loop_test(%d, %d) return:%d", type, on, rv);
  dlclose(h);
  return ERR_NONE;
}

// Heap-allocated arguments for audio_loop_thread, which owns and deletes them once it runs.
struct LoopArgs {
  int type;
  int on;
};

// Copies the arguments and frees them before the call, because that call may not return until the
// loop is switched off.
void* audio_loop_thread(void* arg) {
  LoopArgs a = *static_cast<LoopArgs*>(arg);
  delete static_cast<LoopArgs*>(arg);
  audio_loop_call(a.type, a.on);
  return nullptr;
}

// The process id travels inside the pointer value, so there is nothing to free. The wait is
// repeated when a signal interrupts it.
void* reap_child(void* arg) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// On false the thread was not created and arg still belongs to the caller, which is why the audio
// loop deletes its arguments in that case.
bool start_detached(void* (*fn)(void*), void* arg) {
  pthread_t t;
  if (board::create_thread(&t, fn, arg) != 0) return false;
  pthread_detach(t);
  return true;
}

}  // namespace

// Stores the pointer without copying the table, so ops must stay valid while in use. Null brings
// back the real driver calls.
void fxt_device_set_camera_ops(fxt_camera_ops_st* ops) {
  g_camera = ops != nullptr ? ops : &g_real_camera;
}

// Resets the remembered values alone: the radio is not stopped, and a replaced camera table stays
// in place.
void fxt_device_reset_state() {
  g_brightness = -1;
  g_brightness_read = false;
  g_wifi_running = 0;
  g_wifi_rx_channel = 6;
}

// Sends the number from the node unscaled, as atom 5 of answer 10.
int32_t fxt_device_battery_voltage(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  unsigned long v = 0;
  if (!read_unsigned(kBatteryVoltage, &v, "voltage")) return ERR_SYSCALL_FAILED;
  return one_int(channel, rsp, 10, 5, static_cast<int32_t>(v));
}

// Confirms the request without touching the display.
int32_t fxt_device_lcd_color(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  return ok(channel, rsp, 30);
}

// Types 10 and 11 switched on run on their own thread, so their answer says that the loop was
// started. Other combinations, including "off" for those two types, run here and are answered
// after the call returns.
int32_t fxt_device_audio_loop(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int on = fxt_msg_get_bool(req->data, 15) == 1 ? 1 : 0;
  const int type = fxt_msg_get_int(req->data, 30);
  if ((type == 10 || type == 11) && on) {
    // This loop's "on" does not return until its "off": it runs on a thread of its own and
    // the request is answered at once, so the channel can take the "off".
    auto* a = new LoopArgs{type, on};
    if (!start_detached(audio_loop_thread, a)) {
      delete a;
      return ERR_SYSCALL_FAILED;
    }
    return ok(channel, rsp, 32);
  }
  const int32_t rc = audio_loop_call(type, on);
  if (rc != ERR_NONE) return rc;
  return ok(channel, rsp, 32);
}

// Switching on runs the player and waits, so success is answered after it has exited with status
// 0. Switching off kills the process named by the pid file, and succeeds too when none is running.
int32_t fxt_device_audio(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  static const char kPlayer[] = "/system/bin/fxt-audio";
  static const char kPidFile[] = "/tmp/fxt-audio.pid";
  if (fxt_msg_get_bool(req->data, 15) != 0) {
    const char* file = g_fxt_cfg.m_audio_file_a;
    if (access(kPlayer, F_OK) != 0) {
      FXT_LOGE("access(\"/system/bin/fxt-audio\") fail: %d - %s", errno, strerror(errno));
      return ERR_SYSCALL_FAILED;
    }
    if (access(file, F_OK) != 0) {
      FXT_LOGE("access(\"%s\") fail: %d - %s", file, errno, strerror(errno));
      return ERR_SYSCALL_FAILED;
    }
    // One argument per value, no shell: the file name comes from a file.
    const std::string rate = std::to_string(g_fxt_cfg.m_audio_sample_rate);
    const std::string format = std::to_string(g_fxt_cfg.m_audio_format);
    const std::string frames = std::to_string(g_fxt_cfg.m_audio_frame_count);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(kPlayer, kPlayer, rate.c_str(), format.c_str(), frames.c_str(), file,
            static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and buffered output inherited from
      // the parent, and 127 makes the parent report a failure.
      _exit(127);
    }
    // The start value matters when waitpid fails for good: WIFEXITED(-1) is false, so the run is
    // treated as failed.
    int status = -1;
    if (pid > 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      FXT_LOGE("system(%s %s %s %s %s) fail: %d - %s", kPlayer, rate.c_str(), format.c_str(),
               frames.c_str(), file, status, strerror(errno));
      return ERR_SYSCALL_FAILED;
    }
    return ok(channel, rsp, 34);
  }
  uint32_t running = 0;
  uint32_t pid = 0;
  pub_util_get_pid_and_check_run(kPidFile, "fxt-audio", &running, &pid);
  // The pid test matters because kill with pid 0 would signal the service's own process group.
  if (running && pid > 0) {
    unlink(kPidFile);
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
  return ok(channel, rsp, 34);
}

// Any nonzero value of atom 15 switches on here, while the audio loop requires exactly 1.
int32_t fxt_device_vibrator(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const bool on = fxt_msg_get_bool(req->data, 15) != 0;
  if (!write_text(kVibrator, on ? "3000" : "0")) return ERR_SYSCALL_FAILED;
  return ok(channel, rsp, 36);
}

// Writes the value of atom 15 as decimal text, for example "1".
int32_t fxt_device_button_backlight(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int v = fxt_msg_get_bool(req->data, 15);
  FXT_LOGD("%s button backlight", v == 1 ? "open" : "close");
  if (!write_text(kButtonBacklight, std::to_string(v))) return ERR_SYSCALL_FAILED;
  return ok(channel, rsp, 38);
}

int32_t fxt_modem_handle_temperature(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  unsigned long t = 0;
  // A failed read is answered with an error message, so the PC is not left waiting.
  if (!read_unsigned(kBatteryTemp, &t, "temp")) return fxt_handle_send_rsp_err(channel, rsp, 56, 10);
  // %lu also accepts a minus sign and wraps the number; the cast brings it back, so "-50" in the
  // node is sent as -50.
  return one_int(channel, rsp, 56, 22, static_cast<int32_t>(t));
}

// The first call remembers the present level before anything is written, and a request above 255
// restores it. With 120 in the node, a request for 80 writes 80 and a later 256 writes 120. If the
// level was unreadable or out of range, 200 is written instead.
int32_t fxt_device_lcd_brightness(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (!g_brightness_read) {
    g_brightness_read = true;
    unsigned long v = 0;
    if (read_unsigned(kLcdBrightness, &v, "brightness")) g_brightness = static_cast<int>(v);
  }
  int v = fxt_msg_get_int(req->data, 26);
  if (v > 255) v = (g_brightness >= 0 && g_brightness <= 255) ? g_brightness : 200;
  if (!write_text(kLcdBrightness, std::to_string(v))) {
    // Reported, not left unanswered: the PC would wait for ever.
    FXT_LOGE("write brightness fail: %d - %s", errno, strerror(errno));
    return ERR_SYSCALL_FAILED;
  }
  return ok(channel, rsp, 58);
}

// Reports the size of the selected storage in kilobytes. Selector 1 means sdcard0; another value,
// a missing file or unreadable content means sdcard1. If the file system cannot be queried, the
// size is 0 and the result atom still says success.
int32_t fxt_device_tf_card(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  unsigned long sel = 0;
  FILE* f = fopen("/data/etc/storage.config", "re");
  if (f != nullptr) {
    if (fscanf(f, "%lu", &sel) != 1) sel = 0;
    fclose(f);
  }
  const char* mount = sel == 1 ? "/storage/sdcard0" : "/storage/sdcard1";
  pub_fs_info_st info{};
  uint32_t total = 0;
  if (pub_util_get_mount_fs_info(mount, &info) == ERR_NONE) total = info.total_kb;
  return one_int(channel, rsp, 138, 55, static_cast<int32_t>(total));
}

// Request 139 selects camera 0 and is answered with 140; request 147 selects camera 1 and is
// answered with 148.
int32_t fxt_device_camera(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const uint8_t id = fxt_msg_get_id(req->data);
  if (id != 139 && id != 147) return ERR_OPERATION_FAILED;
  int cam = id == 139 ? 0 : 1;
  const int fd = g_camera->open_dev("/dev/video0");
  if (fd < 0) return ERR_OPERATION_FAILED;
  const int rc = g_camera->ioctl_dev(fd, FXT_CAMERA_REQ_SELECT, &cam);
  // Closed before rc is examined, so the failure path does not leak the descriptor.
  g_camera->close_dev(fd);
  if (rc < 0) return ERR_OPERATION_FAILED;
  return ok(channel, rsp, static_cast<uint8_t>(id + 1));
}

// Selects input 1 and then passes the driver 0 for control 1, or 1 for control 2. Atom 113 carries
// the driver's nonnegative return value, or 3 when the input does not exist.
int32_t fxt_device_camera_control(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int control = fxt_msg_get_int(req->data, 112);
  if (control != 1 && control != 2) {
    FXT_LOGE("invalid control_id: %d", control);
    return ERR_OPERATION_FAILED;
  }
  const int fd = g_camera->open_dev("/dev/video0");
  if (fd < 0) return ERR_OPERATION_FAILED;
  int input = 1;
  int result;
  if (g_camera->ioctl_dev(fd, FXT_VIDIOC_S_INPUT, &input) < 0) {
    // Saved first because closing the device may overwrite errno.
    const int e = errno;
    g_camera->close_dev(fd);
    if (e != ENODEV) return ERR_OPERATION_FAILED;
    result = 3;  // no such camera
  } else {
    int arg = control == 1 ? 0 : 1;
    const int rv = g_camera->ioctl_dev(fd, FXT_CAMERA_REQ_UPDATE, &arg);
    g_camera->close_dev(fd);
    if (rv < 0) return ERR_OPERATION_FAILED;
    result = rv;
    FXT_LOGD("update result: %d", result);
  }
  return one_int(channel, rsp, 181, 113, result);
}

// The answer goes out before the child is created, so success tells the PC that the request was
// taken, not that Bluetooth started. The outcome of hzr_btCtrl is just logged by the child, and a
// slow start does not hold up the channel.
int32_t fxt_device_bt(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  const int32_t rc = ok(channel, rsp, 171);
  const pid_t pid = fork();
  if (pid < 0) {
    FXT_LOGE("error to exec: hciattach");
    return ERR_SYSCALL_FAILED;
  }
  if (pid == 0) {
    FXT_LOGD("BT-start start");
    const int r = hzr_btCtrl(1);
    if (r != 0) FXT_LOGE("BT-start error. call hzr_btCtrl fail: %d", r);
    FXT_LOGD("BT-start end. return:%d.", r);
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // could otherwise be written twice.
    _exit(0);
  }
  // The child is waited for on a thread of its own: no zombie, SIGCHLD left as it is.
  if (!start_detached(reap_child, reinterpret_cast<void*>(static_cast<intptr_t>(pid)))) {
    // Without a thread to reap the child, the handler waits itself and blocks until the child
    // ends.
    waitpid(pid, nullptr, 0);
  }
  return rc;
}

// Operation 1 reads the stored address, 2 writes it and 3 runs the library's check; success is
// answered with id 173. Other operations are refused without an answer.
int32_t fxt_device_bt_address(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int op = fxt_msg_get_int(req->data, 110);
  if (op == 1) {
    FILE* f = fopen(FXT_BT_ADDR_FILE, "re");
    if (f == nullptr) return ERR_INVALID_PARAM;
    char word[60] = {};
    const bool got = fscanf(f, "%59s", word) == 1;
    fclose(f);
    if (!got) {
      FXT_LOGE("read not completed");
      return ERR_OPERATION_FAILED;
    }
    FXT_LOGD("read BT address: %s", word);
    begin(rsp, 173);
    fxt_msg_add_string(rsp->data, 111, word);
    fxt_msg_add_int(rsp->data, 1, 0);
    return answer(channel, rsp);
  }
  if (op == 2) {
    char addr[60] = {};
    const uint32_t n = fxt_msg_get_string(req->data, 111, addr, sizeof(addr));
    const uint8_t* atom = fxt_msg_find_atom(req->data, 111);
    // Comparing the two lengths finds a zero byte inside the text. An atom of 17 bytes with a zero
    // at offset 5 copies as 5 characters, and 5 != 17 refuses it.
    const uint32_t vlen = atom != nullptr ? fxt_atom_value_length(atom) : 0;
    // The text is checked before the file is touched: a refused address keeps the stored one.
    if (n == 0 || (vlen < sizeof(addr) && strlen(addr) != vlen)) {
      FXT_LOGE("unknown BT address");
      return ERR_INVALID_PARAM;
    }
    const bool done = write_text(FXT_BT_ADDR_FILE, std::string(addr) + "\n",
                                 O_WRONLY | O_CREAT | O_TRUNC);
    if (!done) return ERR_SYSCALL_FAILED;
    FXT_LOGD("write BT address: %s", addr);
    // Takes the write bits off the directory and its contents, so it has to follow the write. The
    // sync comes last, before success is answered.
    chmod_tree(FXT_BT_DIR, 0555);
    fxt_sync_twice();
    return ok(channel, rsp, 173);
  }
  if (op == 3) {
    if (hzr_btCheck() != 0) return ERR_OPERATION_FAILED;
    return ok(channel, rsp, 173);
  }
  return ERR_INVALID_PARAM;
}

// Value 0 stops and 2 checks; any other value, not just 1, takes the start path.
int32_t fxt_gps_control(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int v = fxt_msg_get_int(req->data, 140);
  int r;
  if (v == 0) {
    r = hzr_gpsCtrl(0, 0, nullptr, nullptr);
  } else if (v == 2) {
    r = hzr_gpsCheck();
  } else {
    r = hzr_gpsCtrl(1, 0, nullptr, nullptr);
  }
  if (r != 0) return ERR_OPERATION_FAILED;
  return ok(channel, rsp, 175);
}

// Confirms at once without calling the library, using the same answer id as fxt_gps_control.
int32_t fxt_gps_test(uint32_t channel, fxt_record_st*, fxt_record_st* rsp) {
  return ok(channel, rsp, 175);
}

// Atom 141 changes meaning between the directions: in the request it is the index to query, in the
// answer it is the svid returned for that index.
int32_t fxt_gps_read_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int index = fxt_msg_get_int(req->data, 141);
  int svid = 0;
  int cnr = 0;
  if (hzr_gpsCtrl(2, index, &svid, &cnr) != 0) return ERR_OPERATION_FAILED;
  begin(rsp, 179);
  fxt_msg_add_int(rsp->data, 144, cnr);
  fxt_msg_add_int(rsp->data, 141, svid);
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}

// Operation 0 reads, 1 writes and 2 checks, so the numbers are one lower than for the Bluetooth
// address. The write bits are removed after a successful write, and a failed chmod does not change
// the answer.
int32_t fxt_device_wifi_address(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int op = fxt_msg_get_int(req->data, 152);
  if (op == 0) {
    char addr[64] = {};
    if (fxt_read_wifi_address(addr, sizeof(addr)) != ERR_NONE) {
      FXT_LOGE("read error");
      return ERR_OPERATION_FAILED;
    }
    begin(rsp, 186);
    fxt_msg_add_string(rsp->data, 153, addr);
    fxt_msg_add_int(rsp->data, 1, 0);
    return answer(channel, rsp);
  }
  if (op == 1) {
    char addr[60] = {};
    fxt_msg_get_string(req->data, 153, addr, sizeof(addr));
    if (fxt_write_wifi_address(addr) != ERR_NONE) {
      FXT_LOGE("write error");
      return ERR_OPERATION_FAILED;
    }
    chmod_tree(FXT_WIFI_DIR, 0555);
    return ok(channel, rsp, 186);
  }
  if (op == 2) {
    if (hzr_wifiCheck() != 0) return ERR_OPERATION_FAILED;
    return ok(channel, rsp, 186);
  }
  FXT_LOGE("unknown operation: %d", op);
  return ERR_INVALID_PARAM;
}

// Atom 154 selects the operation and is echoed in the answer. If it is missing, op stays 0 and
// ends in the default case. An operation is logged to the debug file before it is checked, so
// refused ones appear there too.
int32_t fxt_device_wifi_rtx_test(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  uint8_t op = 0;
  fxt_msg_get_bytes(req->data, 154, &op, 1);
  append_dbg("the cmd value received from pc is : " + std::to_string(op));
  begin(rsp, 188);
  fxt_msg_add_bytes(rsp->data, 154, &op, 1);
  uint8_t ch = 0;
  uint8_t rate[2] = {};
  uint8_t power[2] = {};
  const bool has_ch = fxt_msg_get_bytes(req->data, 155, &ch, 1) == 1;
  const bool has_rate = fxt_msg_get_bytes(req->data, 156, rate, 2) == 2;
  const bool has_power = fxt_msg_get_bytes(req->data, 157, power, 2) == 2;
  const int r16 = rate[0] | (rate[1] << 8);
  // Both numbers are little-endian, but power is signed and rate is not: the bytes FE FF mean -2
  // as power and 65534 as rate.
  const int p16 = static_cast<int16_t>(power[0] | (power[1] << 8));
  int r = 0;
  if (op >= 3 && op <= 6 && !g_wifi_running) {
    FXT_LOGE("WIFI is not running");
    return ERR_OPERATION_FAILED;
  }
  switch (op) {
    case 1:
      // Starting twice succeeds without a second library call. The flag is set after success
      // alone, so a failed start can be tried again.
      if (!g_wifi_running) {
        FXT_LOGD("WIFI-start start");
        r = hzr_wifiCtrl(1);
        FXT_LOGD("WIFI-start end. return:%d.", r);
        if (r == 0) g_wifi_running = 1;
      }
      break;
    case 2:
      // Stopping while not running succeeds too. If the library fails to stop, the flag stays set
      // and the radio still counts as running.
      if (g_wifi_running) {
        r = hzr_wifiCtrl(0);
        if (r == 0) g_wifi_running = 0;
      }
      break;
    case 3:
      if (!has_ch || !has_rate || !has_power) {
        FXT_LOGE(!has_ch ? "Tx get channel error" : !has_rate ? "Tx get rate error"
                                                              : "Tx get power error");
        return ERR_OPERATION_FAILED;
      }
      FXT_LOGD("WIFI-TX-start start. channel:%d; power:%d; rate:%d", ch, p16, r16);
      r = hzr_TxTest(1, p16, r16, ch);
      if (r != 0) FXT_LOGE("WIFI-TX-start error. call hzr_TxTest fail: %d", r);
      break;
    case 4:
      r = hzr_TxTest(0, 0, 0, 0);
      break;
    case 5:
      if (!has_ch || !has_rate) {
        FXT_LOGE(!has_ch ? "Rx get channel error" : "Rx get rate error");
        return ERR_OPERATION_FAILED;
      }
      hzr_RxTest(1, ch, r16, nullptr);
      // Remembered because operation 6 takes its channel from here and not from its own request.
      g_wifi_rx_channel = ch;
      break;
    // Stopping is what delivers the packet count, which goes into atom 158 ahead of the result.
    case 6: {
      int count = 0;
      hzr_RxTest(0, g_wifi_rx_channel, 0, &count);
      FXT_LOGD("WIFI-RX-stop end. return:%d; cnt:%d.", 0, count);
      fxt_msg_add_int(rsp->data, 158, count);
      break;
    }
    default:
      FXT_LOGE("unknown operation: %u", op);
      append_dbg("the subcmd is invalid");
      return ERR_INVALID_PARAM;
  }
  if (r != 0) return ERR_OPERATION_FAILED;
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}

// Operation 0 reads the serial number up to the first white space, and 1 replaces it; both answer
// with id 192.
int32_t fxt_handle_adb_serial_no(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int op = fxt_msg_get_int(req->data, 160);
  if (op == 0) {
    FILE* f = fopen(kUsbSerial, "re");
    if (f == nullptr) {
      FXT_LOGE("fopen error");
      return ERR_OPERATION_FAILED;
    }
    char word[100] = {};
    const bool got = fscanf(f, "%99s", word) == 1;
    fclose(f);
    if (!got) {
      FXT_LOGE("fscanf error");
      return ERR_OPERATION_FAILED;
    }
    begin(rsp, 192);
    fxt_msg_add_string(rsp->data, 161, word);
    fxt_msg_add_int(rsp->data, 1, 0);
    return answer(channel, rsp);
  }
  if (op == 1) {
    const int len = fxt_msg_get_int(req->data, 162);
    // The upper limit of 99 leaves room for the terminating zero in the 100-byte buffer.
    if (len < 1 || len > 99) {
      FXT_LOGE("Invalid adb serial number length!");
      return ERR_OPERATION_FAILED;
    }
    char serial[100] = {};
    fxt_msg_get_string(req->data, 161, serial, sizeof(serial));
    // At most what was received, whatever length the PC claims.
    const size_t n = strnlen(serial, static_cast<size_t>(len));
    if (!write_text(kUsbSerial, std::string(serial, n), O_WRONLY | O_CREAT | O_TRUNC)) {
      FXT_LOGE("fopen error");
      return ERR_OPERATION_FAILED;
    }
    fxt_sync_twice();
    return ok(channel, rsp, 192);
  }
  return ERR_INVALID_PARAM;
}

// Operation 1 reads and 2 writes. A missing atom 190 leaves op at 0, which is refused as unknown.
int32_t fxt_handle_board_pcba_ctrl(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  uint8_t op = 0;
  fxt_msg_get_bytes(req->data, 190, &op, 1);
  if (op == 1) {
    char sn[30] = {};
    // No size is passed, so this buffer must be as large as whatever fxt_read_pcba_sn writes.
    if (fxt_read_pcba_sn(sn) != ERR_NONE) {
      FXT_LOGE("read error.");
      return ERR_OPERATION_FAILED;
    }
    begin(rsp, 194);
    fxt_msg_add_string(rsp->data, 191, sn);
    fxt_msg_add_int(rsp->data, 1, 0);
    return answer(channel, rsp);
  }
  if (op == 2) {
    char sn[30] = {};
    fxt_msg_get_string(req->data, 191, sn, sizeof(sn));
    if (fxt_write_pcba_sn(sn, FXT_SN2_FILE) != ERR_NONE) {
      FXT_LOGE("write error.");
      return ERR_OPERATION_FAILED;
    }
    return ok(channel, rsp, 194);
  }
  FXT_LOGE("unknown operation type: %u", op);
  return ERR_INVALID_PARAM;
}

int32_t fxt_handle_dfxt1_cmd(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (g_fxt_no_modem) {
    FXT_LOGE("no CP.");
    return ERR_AT_CHANNEL_NOT_OPEN;
  }
  const int op = fxt_msg_get_int(req->data, 192);
  uint32_t flag = 0;
  if (handle_fxt_dfxt1_operation(static_cast<uint32_t>(op), &flag) != ERR_NONE) {
    return fxt_handle_send_rsp_err(channel, rsp, 220, 10);
  }
  // The flag is reported for operation 2; other operations send 0 in the same atom.
  return one_int(channel, rsp, 220, 192, op == 2 ? static_cast<int32_t>(flag) : 0);
}

// Request 224 reads the converter value in two steps through one node: a command is written, then
// the number is read back after a 20 ms pause. Request 226 stores four calibration values and then
// hands them to the driver.
int32_t fxt_device_battery_voltage_check(uint32_t channel, fxt_record_st* req,
                                         fxt_record_st* rsp) {
  const uint8_t id = fxt_msg_get_id(req->data);
  if (id == 224) {
    bool sent = false;
    // Up to five attempts follow one another without a pause; the first full write ends the loop.
    for (int i = 0; i < 5 && !sent; i++) sent = write_text(kBatteryNode, "fxt_get_vbatt");
    if (!sent) return ERR_OPERATION_FAILED;
    usleep(20 * 1000);
    unsigned long adc = 0;
    if (!read_unsigned(kBatteryNode, &adc, "adc")) return ERR_OPERATION_FAILED;
    FXT_LOGD("ADC value: %u", static_cast<unsigned>(adc));
    return one_int(channel, rsp, 225, 151, static_cast<int32_t>(adc));
  }
  if (id == 226) {
    const int a = fxt_msg_get_int(req->data, 146);
    const int b = fxt_msg_get_int(req->data, 147);
    const int c = fxt_msg_get_int(req->data, 148);
    const int d = fxt_msg_get_int(req->data, 149);
    if (fxt_write_adc_diff_value(a, b, c, d) != ERR_NONE) return ERR_OPERATION_FAILED;
    // Four integers of at most 11 characters and 24 fixed ones make 68, so the line always fits.
    char line[96];
    snprintf(line, sizeof(line), "fxt_set_vbatt[%d] [%d] [%d] [%d]", a, b, c, d);
    // The values are already stored by now, so a driver that refuses them is logged and success is
    // still answered.
    if (!write_text(kBatteryNode, line)) FXT_LOGE("write %s fail: %d", kBatteryNode, errno);
    return ok(channel, rsp, 227);
  }
  FXT_LOGE("Invalid command id[%d]", id);
  return ERR_OPERATION_FAILED;
}

int32_t fxt_item_read_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int station = fxt_msg_get_int(req->data, 39);
  const int32_t v = fxt_product_read_item(static_cast<uint32_t>(station));
  // Results 0, 1 and 2 are valid. Anything else, including a negative error, is answered with an
  // error message.
  if (v < 0 || v >= 3) return fxt_handle_send_rsp_err(channel, rsp, 229, 10);
  begin(rsp, 229);
  fxt_msg_add_int(rsp->data, 39, station);
  fxt_msg_add_int(rsp->data, 36, v);
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}

int32_t fxt_item_write_test_result(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  const int station = fxt_msg_get_int(req->data, 39);
  const int result = fxt_msg_get_int(req->data, 36);
  // A failed write is also answered with an error message, so the PC gets a reply either way.
  if (fxt_product_write_item(static_cast<uint32_t>(station - 1), result) != 0) {
    return fxt_handle_send_rsp_err(channel, rsp, 231, 10);
  }
  return ok(channel, rsp, 231);
}

// Types 17 and 18 are fetched through fxt_modem_handle_l1_hls_version, while the other listed
// types share one fixed text. An unknown type returns an error before an answer is begun. The
// whole request is refused without a modem, even for the fixed text.
int32_t handle_fxt_req_version(uint32_t channel, fxt_record_st* req, fxt_record_st* rsp) {
  if (g_fxt_no_modem) {
    FXT_LOGE("no CP.");
    return ERR_AT_CHANNEL_NOT_OPEN;
  }
  const int32_t type = fxt_msg_get_int(req->data, 19);
  FXT_LOGD("version type: 0x%02x - %s", type, fxt_version_module_name(type));
  uint8_t value[FXT_MSG_MAX] = {};
  uint32_t len = 0;
  if (type == 17 || type == 18) {
    if (fxt_modem_handle_l1_hls_version(type, value, sizeof(value), &len) != ERR_NONE) {
      return ERR_OPERATION_FAILED;
    }
  } else if (type == 1 || type == 16 || type == 19 || type == 20 || type == 32 || type == 64) {
    // No size is passed, so the fixed text must fit in the FXT_MSG_MAX bytes of value.
    len = fxt_fixed_version_text(value);
  } else {
    FXT_LOGE("unknown version type: 0x%02x", type);
    return ERR_OPERATION_FAILED;
  }
  begin(rsp, 46);
  fxt_msg_add_int(rsp->data, 19, type);
  fxt_msg_add_bytes(rsp->data, 18, value, len);
  fxt_msg_add_int(rsp->data, 1, 0);
  return answer(channel, rsp);
}
