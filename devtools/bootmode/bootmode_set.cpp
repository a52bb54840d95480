// bootmode-set: publishes the power-up reason, the serial number and the production-test mode
// as properties, once at every boot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <android/log.h>
#include <cutils/properties.h>

#include "tavd_nv/nv_fxt_layout.h"

// Turns the boot mode property and a few small text files into xqcd.* and sys.* properties. main
// runs three independent steps, boot_reason, serial_number and fxt_mode; each has its own fallback
// for a missing source, so a failure in one does not stop the next. serial_number is the one step
// that also writes files: the USB serial node and, when the number came from the NV image,
// /fxt/sn.txt.
#define LOG_TAG "kestrova_boot_mode"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)

namespace {

const char kSnFile[] = "/fxt/sn.txt";
const char kNvImage[] = NVRAM_FXT_IMAGE_FILE;
const long kNvSnOffset = NVRAM_FXT_SN_OFFSET;
const char kDefaultSn[] = "0123456789ABCDEF";
const char kUsbSerial[] = "/sys/class/android_usb/android0/iSerial";

// Reads up to max bytes of a file as text; false when it cannot be opened or read.
bool read_text(const char* path, char* buf, size_t max) {
  // Emptied first, so a caller that ignores the result still has a valid string to compare. The
  // buffer needs max + 1 bytes, as the terminator comes on top of max.
  buf[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, max);
  close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

bool cid_recover_from_bootinfo() {
  char info[1024];
  if (!read_text("/proc/bootinfo", info, sizeof(info) - 1)) return false;
  // The newline in the pattern makes the key match only at the start of a line. A line
  // "CID_RECOVER_BOOT: 0x01" gives the value "0x01" and the result true.
  const char* p = strstr(info, "\nCID_RECOVER_BOOT");
  if (!p) return false;
  p = strstr(p, ": ");
  if (!p) return false;
  p += 2;
  char value[32];
  size_t i = 0;
  while (i < sizeof(value) - 1 && p[i] != '\0' && p[i] != ' ' && p[i] != '\t' && p[i] != '\n' &&
         p[i] != '\r' && p[i] != '\v' && p[i] != '\f') {
    value[i] = p[i];
    ++i;
  }
  value[i] = '\0';
  LOGI("PUPD: cid_recover_boot=%s\n", value);
  return strncmp(value, "0x01", 4) == 0;
}

// The cases are tried in order and the first match returns: CID recovery, alarm, charger, then
// normal start. Each sets only its own properties, so those of the other cases keep the value they
// had.
void boot_reason() {
  char mode[PROPERTY_VALUE_MAX];
  // The fallback text matches none of the modes below, so without the property the decision rests
  // on the files alone.
  property_get("ro.bootmode", mode, "unknow");
  char reason[100];
  bool have_reason = read_text("/sys/bootinfo/powerup_reason", reason, sizeof(reason) - 1);

  bool cid = false;
  if (strncmp(mode, "cidxqcd", 7) == 0) {
    LOGI("PUPD: bootmode=%s\n", mode);
    cid = true;
  } else {
    cid = cid_recover_from_bootinfo();
  }
  if (cid) {
    LOGI("PUPD: check_cid_recover_boot: 1\n");
    property_set("xqcd.cid.recover.boot", "1");
    property_set("xqcd.suspend", "1");
    return;
  }
  if (strncmp(mode, "rtc_alarm", 7) == 0 || (have_reason && strncmp(reason, "rtc_alarm", 9) == 0)) {
    LOGI("PUPD: boot_reason_alarm: 1\n");
    property_set("xqcd.suspend", "0");
    property_set("sys.chargeonly.mode", "0");
    property_set("sys.alarmboot.mode", "1");
    property_set("sys.alarmboot.radio.on", "0");
    return;
  }
  if (strncmp(mode, "usb_charger", 7) == 0 ||
      (have_reason && strncmp(reason, "usb_charger", 11) == 0)) {
    LOGI("PUPD: boot_reason_charge_only: 1\n");
    property_set("sys.chargeonly.mode", "1");
    return;
  }
  LOGI("PUPD: vrn_boot_mode 12m: 0\n");
  property_set("xqcd.suspend", "0");
  property_set("sys.chargeonly.mode", "0");
  property_set("sys.alarmboot.mode", "0");
}

// A failure is ignored on purpose of the boot going on: the property has been set by then, and a
// board without this node simply has no USB serial to write.
void write_usb_serial(const char* sn) {
  int fd = open(kUsbSerial, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t w = write(fd, sn, strlen(sn));
  (void)w;
  close(fd);
}

// Stores the serial number from the NV image as /fxt/sn.txt: written to a temporary file and
// renamed, so a failed write never leaves a partial number behind.
void store_sn_file(const char* sn) {
  char tmp[64];
  snprintf(tmp, sizeof(tmp), "%s.tmp", kSnFile);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t len = strlen(sn);
  bool ok = write(fd, sn, len) == static_cast<ssize_t>(len);
  // The call stands before "&& ok" so that every step runs and one failure is still remembered.
  ok = fchown(fd, 0, 1001) == 0 && ok;
  ok = fchmod(fd, 0600) == 0 && ok;
  // The data must reach storage before the rename; otherwise a power cut could leave the final
  // name on an empty file.
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(tmp, kSnFile) != 0) unlink(tmp);
}

// A serial number is printable ASCII text. Anything else (an erased image's 0xFF fill, control
// bytes) is no number at all.
bool printable_text(const char* s) {
  // An empty string passes, so the caller has to test for it separately.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != '\0'; ++p)
    if (*p < 0x20 || *p > 0x7E) return false;
  return true;
}

// Prefers /fxt/sn.txt and falls back to the NV image. A source that cannot be opened or read gives
// an empty property, while one that holds no usable text gives kDefaultSn.
void serial_number() {
  bool from_nv = false;
  FILE* f = fopen(kSnFile, "re");
  if (!f) {
    LOGI("file %s is not exist in FXT\n", kSnFile);
    f = fopen(kNvImage, "re");
    if (!f) {
      property_set("sys.kt.serialno", "");
      LOGI("both %s and %s is not exist in FXT\n", kSnFile, kNvImage);
      return;
    }
    if (fseek(f, kNvSnOffset, SEEK_SET) != 0) {
      property_set("sys.kt.serialno", "");
      LOGI("seek file %s error", kNvImage);
      fclose(f);
      return;
    }
    from_nv = true;
  }
  char line[64];
  if (!fgets(line, sizeof(line), f)) {
    fclose(f);
    LOGI("read file error");
    property_set("sys.kt.serialno", "");
    return;
  }
  fclose(f);
  line[strcspn(line, "\n")] = '\0';  // fgets stops at a NUL byte's text end too
  if (!printable_text(line)) {
    LOGI("serial number is not printable text, ignored\n");
    line[0] = '\0';
  }
  if (line[0] == '\0') {
    property_set("sys.kt.serialno", kDefaultSn);
    return;
  }
  char boot_mode[16];
  read_text("/sys/bootinfo/get_boot_mode", boot_mode, 14);
  // In mode "fxt1" the default number is published in place of the stored one. An unreadable mode
  // file leaves an empty string, which selects the stored number.
  const char* sn = strncmp(boot_mode, "fxt1", 4) == 0 ? kDefaultSn : line;
  property_set("sys.kt.serialno", sn);
  write_usb_serial(sn);
  // Stores line and not sn, so the number from the image is kept even when "fxt1" published the
  // default. From the next boot on the file is found first.
  if (from_nv) store_sn_file(line);
}

// Compares prefixes, so a newline at the end of the file does no harm. A mode that matches none of
// the three leaves the property untouched.
void fxt_mode() {
  char mode[16];
  if (!read_text("/sys/bootinfo/get_boot_mode", mode, 14)) {
    property_set("sys.kt.fxtmode", "0");
    return;
  }
  if (strncmp(mode, "fxt1", 4) == 0) {
    property_set("sys.kt.fxtmode", "1");
  } else if (strncmp(mode, "fxt3", 4) == 0) {
    property_set("sys.kt.fxtmode", "3");
  } else if (strncmp(mode, "normal", 6) == 0) {
    property_set("sys.kt.fxtmode", "0");
  }
}

}  // namespace

int main() {
  LOGI("KESTROVA POWER UP\n");
  LOGI("PUPD: vrn_boot_mode\n");
  boot_reason();
  serial_number();
  fxt_mode();
  return 0;
}
