// Result and identity files under /fxt and the Wi-Fi driver configuration.
#include "fxt/fxt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fxt/fxt_log.h"

namespace {

// Examples: "/fxt/a" gives "/fxt", "/a" gives "/", and a bare "a" gives ".".
std::string dir_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// A single write may take only part of the data, so this loops until all of it is written. An
// interrupted call is retried, and a return of 0 counts as failure so the loop cannot spin.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Pads a result file that is too short for `item` with "0\n" lines.
bool pad_to_item(int fd, uint32_t item) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  off_t size = st.st_size;
  // Each record is two bytes, a digit and a line feed, so item 3 needs (3 + 1) * 2 = 8 bytes.
  const off_t need = static_cast<off_t>(item + 1) * 2;
  if (size >= need) return true;
  // The descriptor starts at offset 0; without this seek the padding would overwrite stored
  // results.
  if (lseek(fd, size, SEEK_SET) < 0) return false;
  // An odd size means the last digit has no line feed. With 3 bytes and item 3, one line feed
  // makes 4 and two "0\n" records make 8.
  if (size % 2 == 1) {
    if (!write_all(fd, "\n", 1)) return false;
    size++;
  }
  for (; size < need; size += 2) {
    if (!write_all(fd, "0\n", 2)) return false;
  }
  return true;
}

// First line of a file including its line feed, at most size - 1 characters; false when the
// file cannot be opened. *got_line is false for an empty file.
bool first_line(const char* path, char* buf, size_t size, bool* got_line) {
  // Terminated before the open, so buf is a valid empty string even on failure;
  // fxt_regen_wifi_nvram relies on that.
  buf[0] = '\0';
  *got_line = false;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  if (fgets(buf, static_cast<int>(size), f) != nullptr) *got_line = buf[0] != '\0';
  fclose(f);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Callback for nftw. Failures are only logged, and returning 0 keeps the walk going to the
// remaining entries.
int set_group_and_mode(const char* path, const struct stat*, int, struct FTW*) {
  // A uid of -1 leaves the owner unchanged, so only the group is set.
  if (lchown(path, static_cast<uid_t>(-1), FXT_RADIO_GID) != 0) {
    FXT_LOGE("chown(%s) fail: %d - %s", path, errno, strerror(errno));
  }
  if (chmod(path, 0766) != 0) FXT_LOGE("chmod(%s) fail: %d - %s", path, errno, strerror(errno));
  return 0;
}

}  // namespace

extern "C" {

// Each buffer holds 20 characters plus the terminator. An empty string means there is nothing to
// save.
char g_fxt_captured_imei[21];
char g_fxt_captured_sn[21];
// The value 1 selects the second pair of identity files; other values select the first.
int32_t g_fxt_channel_number;

// Blocks the caller for at least 100 ms.
void fxt_sync_twice(void) {
  for (int i = 0; i < 2; i++) {
    usleep(50 * 1000);
    sync();
  }
}

// Changes one digit in place and leaves the other records alone. It does not create the file: a
// failed open gives -1, a failed pad or write gives -2.
int32_t fxt_result_update_item(const char* path, uint32_t item, int32_t result) {
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  const char c = result == 1 ? '1' : result == 2 ? '2' : '0';
  if (result == 2) FXT_LOGD("[TEST_RESULT] update item for TEST_FAIL");
  if (result != 1 && result != 2) FXT_LOGD("[TEST_RESULT] update item for TEST_UNKNOWN");
  int32_t rc = 0;
  // Padding must come first, because a pwrite past the end would leave a gap of zero bytes instead
  // of "0\n" records. Item 3 lands at offset 6.
  if (!pad_to_item(fd, item) || pwrite(fd, &c, 1, static_cast<off_t>(item) * 2) != 1) rc = -2;
  close(fd);
  return rc;
}

// Truncates whatever is there, so the callers run it only when the file does not exist. The
// largest accepted count is 36, which makes a 72-byte file.
int32_t initTestFile(const char* path, uint32_t count) {
  if (path == nullptr) return -1;
  if (count >= 37) {
    FXT_LOGE("test item error: %d\n", static_cast<int>(count));
    return -1;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; i++) ok = write_all(fd, "0\n", 2);
  close(fd);
  return ok ? 0 : -1;
}

// Returns -1 for an inaccessible directory, -2 when the file cannot be created, and -3 for either
// a bad index or a failed update.
int32_t fxt_result_write_item(const char* path, uint32_t count, uint32_t item, int32_t result) {
  if (item >= count) {
    FXT_LOGE("item index error: %d\n", static_cast<int>(item));
    return -3;
  }
  if (access(dir_of(path).c_str(), R_OK | W_OK) != 0) {
    FXT_LOGE("Save fail: Directory access deny\n");
    return -1;
  }
  if (access(path, F_OK) != 0 && initTestFile(path, count) != 0) {
    FXT_LOGE("Save fail: init result file error\n");
    return -2;
  }
  if (fxt_result_update_item(path, item, result) != 0) {
    FXT_LOGE("Save fail: update result error\n");
    return -3;
  }
  return 0;
}

// Reading can also create the file: a missing one is filled with zeros first, so the item then
// reads as 0. Negative values are errors.
int32_t fxt_result_read_item(const char* path, uint32_t count, uint32_t item) {
  if (item >= count) {
    FXT_LOGE("item index error: %d\n", static_cast<int>(item));
    return -3;
  }
  if (access(dir_of(path).c_str(), R_OK) != 0) return -1;
  if (access(path, F_OK) != 0 && initTestFile(path, count) != 0) return -2;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char c = 0;
  // A file too short for the item yields 0 bytes here and ends as -1; unlike the update, a read
  // never pads.
  const ssize_t n = pread(fd, &c, 1, static_cast<off_t>(item) * 2);
  close(fd);
  if (n != 1) return -1;
  return (c >= '0' && c <= '9') ? c - '0' : 0;
}

int32_t fxt_station_write_result(uint32_t station, int32_t result) {
  return fxt_result_write_item(FXT_STATION_FILE, FXT_STATION_ITEMS, station, result);
}

int32_t fxt_product_write_item_at(const char* path, uint32_t station, int32_t result) {
  // Rejected before the unsigned subtraction below could wrap around.
  if (station == 0) {
    FXT_LOGE("item index error: %d\n", -1);
    return -3;
  }
  return fxt_result_write_item(path, FXT_PRODUCT_ITEMS, station - 1, result);
}

int32_t fxt_product_read_item_at(const char* path, uint32_t station) {
  return fxt_result_read_item(path, FXT_PRODUCT_ITEMS, station);
}

int32_t fxt_product_write_item(uint32_t station, int32_t result) {
  return fxt_product_write_item_at(FXT_PRODUCT_FILE, station, result);
}

int32_t fxt_product_read_item(uint32_t station) {
  return fxt_product_read_item_at(FXT_PRODUCT_FILE, station);
}

// Replaces the whole file with text exactly as given, adding no line feed. Success is returned
// only after the two syncs, so each call carries their delay.
int32_t fxt_write_pcba_sn(const char* text, const char* path) {
  if (text == nullptr || text[0] == '\0' || path == nullptr) return ERR_INVALID_PARAM;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    FXT_LOGE("open(\"%s\") fail: %d - %s", path, errno, strerror(errno));
    return ERR_SYSCALL_FAILED;
  }
  const bool ok = write_all(fd, text, strlen(text));
  // Saved because close may change errno before it is logged.
  const int err = errno;
  close(fd);
  if (!ok) {
    FXT_LOGE("fputs fail: %d - %s", err, strerror(err));
    return ERR_SYSCALL_FAILED;
  }
  fxt_sync_twice();
  return ERR_NONE;
}

// An empty capture returns ERR_NONE and leaves the file untouched, so success does not prove that
// something was written.
int32_t handle_fxt_imei_and_sn_save_file(uint32_t kind) {
  const bool second = g_fxt_channel_number == 1;
  if (kind == 1) {
    if (g_fxt_captured_imei[0] == '\0') return ERR_NONE;
    if (fxt_write_pcba_sn(g_fxt_captured_imei, second ? FXT_IMEI2_FILE : FXT_IMEI_FILE) != ERR_NONE) {
      FXT_LOGE("write imei error.");
      return ERR_OPERATION_FAILED;
    }
    return ERR_NONE;
  }
  if (kind == 2) {
    if (g_fxt_captured_sn[0] == '\0') return ERR_NONE;
    if (fxt_write_pcba_sn(g_fxt_captured_sn, second ? FXT_SN2_FILE : FXT_SN_FILE) != ERR_NONE) {
      FXT_LOGE("write sn error.");
      return ERR_OPERATION_FAILED;
    }
    return ERR_NONE;
  }
  return ERR_INVALID_PARAM;
}

// buf must have room for 100 bytes, since that many are cleared. At most 98 characters are read.
// An empty file is an error, but a file holding just a line feed succeeds with an empty string.
int32_t fxt_read_data_from_file(char* buf, const char* path) {
  if (buf == nullptr || path == nullptr) return ERR_SYSCALL_FAILED;
  memset(buf, 0, 100);
  bool got = false;
  if (!first_line(path, buf, 99, &got) || !got) return ERR_SYSCALL_FAILED;
  buf[strcspn(buf, "\r\n")] = '\0';
  return ERR_NONE;
}

// buf must hold 30 bytes; longer text is cut to 29 characters. It is cleared even when the read
// fails, so no stale value remains.
int32_t fxt_read_pcba_sn(char* buf) {
  if (buf == nullptr) return ERR_SYSCALL_FAILED;
  char line[100];
  const int32_t rc = fxt_read_data_from_file(line, FXT_SN2_FILE);
  memset(buf, 0, 30);
  if (rc != ERR_NONE) return rc;
  memcpy(buf, line, strnlen(line, 29));
  return ERR_NONE;
}

// A missing, unreadable or empty file counts as 1, while a first character that is not a digit
// counts as 0.
int32_t fxt_read_handshake_flag(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n != 1) return 1;
  return (c >= '0' && c <= '9') ? c - '0' : 0;
}

int32_t handle_fxt_dfxt1_operation(uint32_t operation, uint32_t* flag) {
  if (operation == 0 || operation == 1) {
    // Terminated because fxt_write_pcba_sn measures its text with strlen.
    const char text[2] = {static_cast<char>('0' + operation), '\0'};
    if (fxt_write_pcba_sn(text, FXT_HANDSHAKE_FILE) != ERR_NONE) {
      FXT_LOGE("write error to do-not-permit-handshake file.");
      return ERR_OPERATION_FAILED;
    }
    return ERR_NONE;
  }
  if (operation == 2) {
    // A failed read is not reported through the return code; the caller just sees a flag of 1.
    if (flag != nullptr) *flag = static_cast<uint32_t>(fxt_read_handshake_flag(FXT_HANDSHAKE_FILE));
    return ERR_NONE;
  }
  FXT_LOGE("unknown operation type: %u", operation);
  return ERR_INVALID_PARAM;
}

int32_t fxt_read_wifi_address(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return ERR_INVALID_PARAM;
  memset(buf, 0, size);
  char line[100];
  bool got = false;
  if (!first_line(FXT_WIFI_ADDR_FILE, line, 99, &got)) {
    FXT_LOGE("open %s fail", FXT_WIFI_ADDR_FILE);
    return ERR_OPERATION_FAILED;
  }
  if (!got) {
    FXT_LOGE("read fail");
    return ERR_OPERATION_FAILED;
  }
  size_t n = strlen(line);
  if (n > 0) n--;  // the line's last character (its line feed)
  // Keeps the final zero from the memset as terminator. With size 18, a 17-character address plus
  // line feed gives n = 17 and fits whole.
  if (n > size - 1) n = size - 1;
  memcpy(buf, line, n);
  return ERR_NONE;
}

int32_t fxt_write_wifi_address(const char* text) {
  if (text == nullptr || text[0] == '\0') return ERR_INVALID_PARAM;
  // fxt_read_wifi_address drops the line's last character, so the line feed must be present.
  std::string line = std::string(text) + "\n";
  return fxt_write_pcba_sn(line.c_str(), FXT_WIFI_ADDR_FILE) == ERR_NONE ? ERR_NONE
                                                                          : ERR_SYSCALL_FAILED;
}

// Copies the template line by line into a temporary file, swapping in the stored address, then
// renames the result over out.
int32_t fxt_regen_wifi_nvram(const char* addr_file, const char* tmpl, const char* alt,
                             const char* out) {
  int32_t result = ERR_NONE;
  char addr[60];
  bool got = false;
  // An empty address file makes the final return an error, yet the output is still generated. A
  // file that cannot be opened leaves result at ERR_NONE, and the template is copied unchanged.
  if (first_line(addr_file, addr, sizeof(addr), &got) && !got) result = ERR_OPERATION_FAILED;
  std::string address = addr;
  // Without a line feed, the next template line would join the address.
  if (!address.empty() && address.back() != '\n') address += '\n';

  FILE* in = fopen(tmpl, "re");
  if (in == nullptr) in = fopen(alt, "re");
  if (in == nullptr) {
    FXT_LOGE("open wifi nvram template fail: %d - %s", errno, strerror(errno));
    return ERR_OPERATION_FAILED;
  }
  // Placed beside out, so the rename stays within one directory and replaces the old file in a
  // single step.
  const std::string tmp = std::string(out) + ".tmp";
  FILE* o = fopen(tmp.c_str(), "we");
  if (o == nullptr) {
    FXT_LOGE("create %s fail: %d - %s", tmp.c_str(), errno, strerror(errno));
    fclose(in);
    return ERR_OPERATION_FAILED;
  }
  bool replaced = false;
  bool ok = true;
  bool last_had_lf = true;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (ok && (n = getline(&line, &cap, in)) > 0) {
    const char* p = line;
    while (is_blank(*p)) p++;
    // Leading blanks are allowed, so "  macaddr=x" matches, while "#macaddr=x" is copied as an
    // ordinary line.
    const bool mac_line = line[0] != '#' && strncmp(p, "macaddr=", 8) == 0;
    if (mac_line && !address.empty()) {
      FXT_LOGD("old wifi address line: %s", line);
      ok = fputs("macaddr=", o) >= 0 && fputs(address.c_str(), o) >= 0;
      replaced = true;
      last_had_lf = true;
    } else {
      ok = fwrite(line, 1, static_cast<size_t>(n), o) == static_cast<size_t>(n);
      last_had_lf = line[n - 1] == '\n';
    }
  }
  free(line);
  // getline ends the loop the same way for end of file and for a read error; ferror tells them
  // apart.
  if (ok && ferror(in)) ok = false;
  fclose(in);
  if (ok && !replaced && !address.empty()) {
    // The template had no address line, so one is appended. If it ended in "a=1" without a line
    // feed, that is added first to keep the two settings apart.
    ok = (last_had_lf || fputc('\n', o) != EOF) && fputs("macaddr=", o) >= 0 &&
         fputs(address.c_str(), o) >= 0;
  }
  // fflush hands the buffered data to the kernel so that fsync can store it. Both come before the
  // rename, so out never names a half-written file.
  if (fflush(o) != 0 || fsync(fileno(o)) != 0) ok = false;
  if (fclose(o) != 0) ok = false;
  if (ok && chmod(tmp.c_str(), 0666) != 0) ok = false;
  // out is replaced only if every earlier step succeeded; otherwise it keeps its old content and
  // the temporary file is removed.
  if (!ok || rename(tmp.c_str(), out) != 0) {
    FXT_LOGE("write %s fail: %d - %s", out, errno, strerror(errno));
    unlink(tmp.c_str());
    return ERR_OPERATION_FAILED;
  }
  fxt_sync_twice();
  chmod(out, 0666);
  return result;
}

int32_t fxt_write_wifi_to_nvram_file(void) {
  return fxt_regen_wifi_nvram(FXT_WIFI_ADDR_FILE, FXT_WIFI_TEMPLATE, FXT_WIFI_TEMPLATE_ALT,
                              FXT_WIFI_DRIVER_FILE);
}

// The first path wins when both exist. Callers must handle null, returned when neither does.
const char* get_bt_addr_file(void) {
  if (access(FXT_BT_ADDR_FILE, F_OK) == 0) return FXT_BT_ADDR_FILE;
  if (access(FXT_BT_ADDR_FILE_ALT, F_OK) == 0) return FXT_BT_ADDR_FILE_ALT;
  FXT_LOGE("can not access file \"%s\" or \"%s\"", FXT_BT_ADDR_FILE, FXT_BT_ADDR_FILE_ALT);
  return nullptr;
}

int32_t fxt_make_folder(const char* path) {
  if (path == nullptr) return ERR_INVALID_PARAM;
  struct stat st;
  // An existing directory is accepted as it is, without touching its group or mode.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return ERR_NONE;
  // Creates one level only, so the parent must already exist.
  if (mkdir(path, 0777) != 0) {
    FXT_LOGE("mkdir(%s) fail: %d - %s", path, errno, strerror(errno));
    return ERR_SYSCALL_FAILED;
  }
  // The umask can reduce the mode given to mkdir, so group and mode are set afterwards. FTW_PHYS
  // keeps the walk from following symbolic links.
  nftw(path, set_group_and_mode, 8, FTW_PHYS);
  return ERR_NONE;
}

int32_t fxt_write_adc_diff_value(int32_t a, int32_t b, int32_t c, int32_t d) {
  // The longest text is 68 characters: 24 fixed ones plus four numbers of up to 11, such as
  // -2147483648.
  char text[96];
  snprintf(text, sizeof(text), "fxt_set_vbatt[%d] [%d] [%d] [%d]", a, b, c, d);
  return fxt_write_pcba_sn(text, FXT_VBATT_FILE) == ERR_NONE ? ERR_NONE : ERR_OPERATION_FAILED;
}

}  // extern "C"
