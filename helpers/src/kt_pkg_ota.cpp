// Picks the OTA package from /data/ota, checks it belongs to the running build, writes the
// recovery command and asks for a reboot into recovery.
#include <android/log.h>
#include <cutils/properties.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "board/board_rt.h"
#include "ota_package.h"

#define LOG_TAG "kestrova_pkg_ota"
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)

namespace {

const char kOtaDir[] = "/data/ota";
const char kCommandFile[] = "/cache/recovery/command";

// First entry of /data/ota other than "." and ".." when it is readable; "" otherwise.
bool find_package(char (&path)[helpers::kOtaPathMax + 1]) {
  // Emptied before anything can fail, because main() ignores the result and tests package[0]
  // instead.
  path[0] = '\0';
  DIR* dir = opendir(kOtaDir);
  if (!dir) {
    LOGI("Couldn't open %s\n", kOtaDir);
    return false;
  }
  bool found = false;
  // readdir() gives no sorted order, so with several files in the directory the one taken is not
  // predictable.
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char candidate[helpers::kOtaPathMax + 1];
    int n = snprintf(candidate, sizeof(candidate), "%s/%s", kOtaDir, e->d_name);
    LOGI("The ota file path is %s", candidate);
    // snprintf() returns the uncut length, so a larger n reveals a truncated path. "/data/ota/"
    // takes 10 of the 108 characters, which leaves 98 for the name.
    if (n > 0 && static_cast<size_t>(n) <= helpers::kOtaPathMax && access(candidate, R_OK) == 0) {
      LOGI("now in access the file function");
      memcpy(path, candidate, static_cast<size_t>(n) + 1);
      found = true;
    }
    break;  // only the first entry counts
  }
  closedir(dir);
  return found;
}

}  // namespace

int main() {
  board::keep_std_fds_open();
  LOGI("in function installpackage");
  char package[helpers::kOtaPathMax + 1];
  find_package(package);

  char version[PROPERTY_VALUE_MAX] = "";
  if (property_get("ro.build.functions", version, "") <= 0) {
    LOGI("Failed to read the version");
    return 0;
  }
  LOGI("The version_prop value is %s\n", version);
  LOGI("The update package path is %s\n", package);

  char expected[helpers::kOtaPathMax + PROPERTY_VALUE_MAX];
  // With version "A1" this is "/data/ota/A1": it matches "/data/ota/A1_full.zip" but not
  // "/data/ota/A10_full.zip", since the text before the underscore must be equal.
  snprintf(expected, sizeof(expected), "%s/%s", kOtaDir, version);
  LOGI("The default version value is %s, length is %d", expected, static_cast<int>(strlen(expected)));
  if (package[0] == '\0' || !helpers::ota_prefix_matches(package, expected)) {
    LOGI("The ota update package is wrong");
    return 0;
  }
  LOGI("The ota update package file is %s", package);

  char record[helpers::kRecoveryFieldLen + 1];
  if (!helpers::ota_build_command(package, record)) {
    LOGI("The ota update package is wrong");
    return 0;
  }
  LOGI("the fileArg is %s", record);
  FILE* f = fopen(kCommandFile, "wb");
  if (!f) {
    LOGI("Open file failed");
  } else {
    // Writes all 151 bytes, zeros and final line feed included, so string length plays no part.
    bool ok = fwrite(record, 1, sizeof(record), f) == sizeof(record);
    // fclose() flushes the buffer, so a write error may only show here. It stands first in the
    // condition so that the file is closed even after a short write.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
      // A short command file must not be taken by recovery as complete.
      unlink(kCommandFile);
      LOGI("Open file failed");
      return 0;
    }
    LOGI("Write command to file cache/recovery/command");
  }

  LOGI("Rebooting to recovery");
  property_set("sys.powerctl", "reboot,recovery");
  // Setting the property only requests the reboot; still running after this wait means that it did
  // not happen.
  board::sleep_scaled_ms(5000);
  LOGI("Rebooting to recovery failed");
  return 0;
}
