/*
 * Builds one text from build properties, station results, serial numbers and IMEIs, shows it as a
 * factory test item and derives a pass from part of it. version_entry starts this through
 * build_version_text, which calls the readers in turn and joins their output. Readers that fail
 * leave "unknown" in their buffer, so a missing source still gives a full text. SN1 and the IMEIs
 * can fall back to NVRAM through read_nv. create_devinfo stands apart and joins the files of a
 * directory into a caller's buffer.
 */
#include "version_item.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cutils/properties.h>

#include "board/board_rt.h"
#include "factory_main.h"
#include "ftm_log.h"
#include "item_screen.h"
#include "tavd_nv/nv_fxt_layout.h"

namespace {

constexpr int kVersionId = 57;
constexpr size_t kVersionMax = 4096;
constexpr size_t kNvSnRead = 32;

const char kUnknown[] = "unknown";

struct VersionItem {
  ftm_item* self;
  ItemScreen screen;
  char text[kVersionMax];
};

void set_unknown(char* out, size_t size) { snprintf(out, size, "%s", kUnknown); }

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// The first line of a file without its line end. 1 with a line, 0 for an empty file, -1
// when the file cannot be opened (errno kept).
int first_line(const std::string& path, char* out, size_t size) {
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "re"));
  if (!f) return -1;
  // Empty means no bytes, a read error or a leading NUL. A file holding just a line end passes
  // this test and returns 1 with an empty string. Longer lines are cut at size - 1 bytes.
  if (fgets(out, static_cast<int>(size), f.get()) == nullptr || out[0] == '\0') {
    out[0] = '\0';
    return 0;
  }
  out[strcspn(out, "\r\n")] = '\0';
  return 1;
}

// A station character of the station file: '0' when it cannot be read.
const char* station_result(int fd, int station, const char* band, const char* kind, const char* seek_what) {
  // The result is a display text: '0' and every read problem give "未测试", '1' gives "通过" and any
  // other character "失败".
  FTM_LOG("[VERSION] seek for %s %s result\n", seek_what, kind);
  if (fd < 0) return "未测试";
  char c;
  // Each station takes two bytes with the result in the first, so station 5 is read at offset 10.
  // Past the end of the file pread returns 0, which the n != 1 check catches.
  ssize_t n = pread(fd, &c, 1, static_cast<off_t>(2 * station));
  if (n < 0) {
    FTM_LOG("[VERSION] seek for %s %s result fail\n", band, kind);
    return "未测试";
  }
  if (n != 1) {
    FTM_LOG("[VERSION] get %s %s result fail\n", band, kind);
    return "未测试";
  }
  if (c == '0') return "未测试";
  if (c == '1') return "通过";
  if (c != '2') FTM_LOG("[VERSION] %s: unknown result(%d)\n", band, c);
  return "失败";
}

struct Stations {
  const char* cal[3];   // 2G, 3G, 4G
  const char* test[3];
  bool lte_cal_passed = false, lte_test_passed = false;
};

// Pass 0 reads the calibration results and pass 1 the test results, opening the file anew each
// time. The tables map bands to stations: 4G uses station 5 for calibration and 6 for test.
Stations read_stations() {
  static const char* bands[3] = {"2G", "3G", "4G"};
  static const char* what[3] = {"2G", "3G TD", "4G TDDLTE"};
  static const int cal_station[3] = {3, 1, 5};
  static const int test_station[3] = {4, 2, 6};
  Stations s;
  for (int pass = 0; pass < 2; ++pass) {
    const std::string& path = version_paths().station;
    board::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) FTM_LOG("[VERSION] can't open %s (%s)\n", path.c_str(), strerror(errno));
    for (int b = 0; b < 3; ++b) {
      const char* kind = pass == 0 ? "calibration" : "test";
      const char* r = station_result(fd.get(), pass == 0 ? cal_station[b] : test_station[b], bands[b], kind, what[b]);
      (pass == 0 ? s.cal : s.test)[b] = r;
    }
  }
  // Compares with the pass text of station_result; if only one of them changed, the item could no
  // longer pass.
  s.lte_cal_passed = strcmp(s.cal[2], "通过") == 0;
  s.lte_test_passed = strcmp(s.test[2], "通过") == 0;
  return s;
}

std::string versions_block() {
  char v[PROPERTY_VALUE_MAX];
  std::string out;
  property_get("ro.build.factory.mode", v, "");
  if (strcmp(v, "1") == 0) {
    property_get("ro.build.factory.id", v, kUnknown);
    out += "工厂版本：\n";
    out += v;
    out += "\n";
  }
  char customer[PROPERTY_VALUE_MAX], maker[PROPERTY_VALUE_MAX];
  property_get("ro.build.customer", customer, kUnknown);
  property_get("ro.product.manufacturer", maker, kUnknown);
  // An unset property reads "unknown", so this branch needs a value that really starts with a
  // space.
  if (customer[0] == ' ' || maker[0] == ' ') {
    property_get("ro.build.version.incremental", v, kUnknown);
    out += " ";
    out += v;
    property_get("ro.carrier.name", v, kUnknown);
    if (strncmp(v, kUnknown, strlen(kUnknown)) != 0) out += v;
    out += "\n";
  }
  property_get("ro.build.display.kt.id", v, kUnknown);
  out += "Kestrova版本：\n";
  out += v;
  out += "\n";
  return out;
}

// Returns -3 when the open fails and -5 when the seek fails, leaving *got alone. A short read
// still returns 0, so callers must check *got.
int read_nv(long offset, char* buf, size_t n, size_t* got) {
  std::unique_ptr<FILE, FileCloser> f(fopen(version_paths().nv.c_str(), "rbe"));
  if (!f) return -3;
  if (fseek(f.get(), offset, SEEK_SET) != 0) return -5;
  *got = fread(buf, 1, n, f.get());
  return 0;
}

int version_entry(ftm_param* param, void* priv) {
  auto* v = static_cast<VersionItem*>(priv);
  bool passed = false;
  std::string text = build_version_text(&passed);
  snprintf(v->text, sizeof v->text, "%s", text.c_str());
  v->screen.show(param->name, v->text);
  item_verdict(v->self, [&] { return passed; });
  return 0;
}

}  // namespace

VersionPaths::VersionPaths() : nv(NVRAM_FXT_IMAGE_FILE) {}

VersionPaths& version_paths() {
  static VersionPaths p;
  return p;
}



// NVRAM is tried only when the file cannot be opened; an empty file ends with -1. Otherwise
// failures are -3 or -5 from read_nv, or -6 when sn_from_nv refuses the bytes. out then holds
// "unknown".
int read_sn1(char* out, size_t size) {
  int r = first_line(version_paths().sn, out, size);
  if (r > 0) {
    FTM_LOG("[VERSION] SN read from sn.txt : %s\n", out);
    return 0;
  }
  if (r == 0) {
    FTM_LOG("[VERSION] Fail! SN file error!\n");
    set_unknown(out, size);
    return -1;
  }
  FTM_LOG("[VERSION] Fail! SN file does NOT exist!\n");
  char nv[kNvSnRead];
  size_t got = 0;
  int e = read_nv(NVRAM_FXT_SN_OFFSET, nv, sizeof nv, &got);
  if (e == -3) FTM_LOG("[VERSION] cannot open NVRAM (%s)\n", strerror(errno));
  if (e == -5) FTM_LOG("[VERSION] fseek failed\n");
  if (e == 0 && sn_from_nv(nv, got, out, size)) return 0;
  if (e == 0) FTM_LOG("[VERSION] SN read from nvram is invalid\n");
  set_unknown(out, size);
  return e != 0 ? e : -6;
}

int read_sn2(char* out, size_t size) {
  FTM_LOG("[VERSION] get sn for mmi mode\n");
  int r = first_line(version_paths().sn2, out, size);
  if (r > 0) {
    FTM_LOG("[VERSION] SN read from sn.txt : %s\n", out);
    return 0;
  }
  FTM_LOG(r == 0 ? "[VERSION] Fail! SN file error!\n" : "[VERSION] Fail! SN file does NOT exist!\n");
  set_unknown(out, size);
  return -1;
}

int read_imei(int sim, char* out, size_t size) {
  // Set first, so that each early return below leaves a printable text.
  set_unknown(out, size);
  if (sim != 1 && sim != 2) {
    FTM_LOG("[VERSION] invalid sim_id:%d\n", sim);
    return -1;
  }
  const std::string& path = sim == 1 ? version_paths().imei : version_paths().imei2;
  char line[64];
  int r = first_line(path, line, sizeof line);
  if (r > 0) {
    FTM_LOG("[VERSION] IMEI read from imei.txt : %s\n", line);
    snprintf(out, size, "%s", line);
    return 0;
  }
  if (r == 0) {
    FTM_LOG("[VERSION] Fail! imei file error!\n");
    return -2;
  }
  FTM_LOG("[VERSION] cannot open imei file(%d), %s\n", sim, strerror(errno));
  unsigned char nv[NVRAM_FXT_IMEI_LEN];
  size_t got = 0;
  int e = read_nv(NVRAM_FXT_IMEI_OFFSET, reinterpret_cast<char*>(nv), sizeof nv, &got);
  if (e != 0) {
    FTM_LOG("[VERSION] cannot open NVRAM (%d), %s\n", sim, strerror(errno));
    return -3;
  }
  // imei_from_nv is given no length, so a short record has to stop here; the SN path passes got
  // along instead.
  if (got != sizeof nv) {
    FTM_LOG("[VERSION] cannot get imei from NVRAM (%d), %s\n", sim, strerror(errno));
    return -4;
  }
  imei_from_nv(nv, out, size);
  return 0;
}

// The pass depends on 4G calibration, 4G test and SN1; the other bands, SN2 and the IMEIs are
// shown without counting.
std::string build_version_text(bool* passed) {
  bool mmi = get_test_mode() == FTM_MODE_MMI;
  std::string text = versions_block();
  Stations s = read_stations();
  // sn2 and imei2 are filled only under mmi and two_sims. The lines that print them must keep the
  // same conditions, or they would read uninitialised memory.
  char sn1[128], sn2[128], imei1[64], imei2[64];
  bool sn_ok = read_sn1(sn1, sizeof sn1) == 0;
  if (mmi) read_sn2(sn2, sizeof sn2);
  read_imei(1, imei1, sizeof imei1);
  bool two_sims = strncmp(g_sim_mode, "221", 3) == 0;
  if (two_sims) read_imei(2, imei2, sizeof imei2);
  FTM_LOG(mmi ? "mmi sw_info\n" : "pcba sw_info\n");
  text += "\n板卡测试:\n";
  static const char* kBand[3] = {"2G", "3G", "4G"};
  for (int b = 0; b < 3; ++b) {
    text += std::string(kBand[b]) + "综测: " + s.test[b] + "   " + kBand[b] + "校准: " + s.cal[b] + "\n";
  }
  text += std::string("SN1: \n") + sn1 + "\n";
  if (mmi) text += std::string("SN2: \n") + sn2 + "\n";
  text += std::string("IMEI1: \n") + imei1 + "\n";
  if (two_sims) text += std::string("IMEI2: \n") + imei2 + "\n";
  FTM_LOG("sprintf sw_info\n");
  // Leaves at most 4095 bytes, which with the terminator just fill VersionItem::text.
  if (text.size() >= kVersionMax) text.resize(kVersionMax - 1);
  *passed = s.lte_cal_passed && s.lte_test_passed && sn_ok;
  return text;
}

// Joins up to 256 bytes of each entry, without separators and in readdir's unsorted order. Entries
// that cannot be opened are skipped, so 0 can come with an empty buf. On overflow it returns -1,
// and buf keeps the pieces joined so far.
int create_devinfo(char* buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  buf[0] = '\0';
  const std::string& dir = version_paths().devinfo;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return -1;
  size_t len = 0;
  while (dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    board::UniqueFd fd(openat(dirfd(d.get()), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    FTM_LOG("devname=%s,fd=%d,filename=%s\n", dir.c_str(), fd.get(), e->d_name);
    if (!fd) continue;
    char info[257];
    ssize_t n = read(fd.get(), info, 256);
    if (n < 0) n = 0;
    info[n] = '\0';
    FTM_LOG("read_bytes = %d, buf= %s\n", static_cast<int>(n), info);
    // Equality is refused to keep a byte for the terminator: with size 300 and len 200, 99 bytes
    // fit and 100 do not.
    if (len + static_cast<size_t>(n) >= static_cast<size_t>(size)) {
      FTM_LOG("<%s> info overflow, info_len = %d\n", "create_devinfo", static_cast<int>(len));
      return -1;
    }
    memcpy(buf + len, info, static_cast<size_t>(n));
    len += static_cast<size_t>(n);
    buf[len] = '\0';
    FTM_LOG("devinfo = %s\n", buf);
  }
  return 0;
}

int version_init() {
  ftm_item* item = ftm_alloc(kVersionId, sizeof(VersionItem));
  // On Linux -12 equals -ENOMEM.
  if (item == nullptr) return -12;
  auto* v = new (item + 1) VersionItem();
  v->self = item;
  int r = ftm_register(item, version_entry, v);
  if (r != 0) FTM_LOG("[VERSION] register version failed (%d)\n", r);
  return r;
}
