/*
 * Turns configuration text into a menu list and properties, and carries test results from the
 * items to report files, the station file and the modem. A report is one count byte followed by
 * one letter per item, with a separate file for each mode. write_report makes it, read_report puts
 * it back into the items, and mmi_pcba_test_result reduces it to a pass flag.
 * report_results_to_modem works from those flags, so a report must be written before it is called.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "board/board_rt.h"
#include "ftm_log.h"

namespace {

constexpr size_t kPiece = 2047;

// A deque, because push_back leaves existing elements where they are. g_config_list holds c_str()
// pointers into these strings, and a growing vector could move short strings and break them.
std::deque<std::string> g_config_texts;  // copies of the configured values
// The last element is always the terminator with a null name, so the number of configured items is
// the size minus one.
std::vector<item_t> g_config_list = {{-1, nullptr, 0}};
std::atomic<int> g_mmi_flag{0}, g_pcba_flag{0};

const char* kSpaces = " \t\n\v\f\r";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

bool contains_nocase(const std::string& hay, const char* needle) {
  size_t n = strlen(needle);
  // Written as i + n <= size, since size - n would wrap around for a text shorter than the needle.
  for (size_t i = 0; i + n <= hay.size(); ++i)
    if (strncasecmp(hay.c_str() + i, needle, n) == 0) return true;
  return false;
}

// Handles one line: text from the first "//" or ";" is dropped, then the rest is split at the
// first "=". "MenuItem1 = lcd ; note" gives the name "MenuItem1" and the value "lcd", which
// selects an item called "LCD" and shows it as "lcd". Other names become properties. The comment
// marks also count inside values, so a value cannot contain them.
void config_line(std::string line) {
  // find gives npos, the largest value, when a mark is absent, so the minimum is the earlier of
  // the marks that exist.
  size_t cut = std::min(line.find("//"), line.find(';'));
  if (cut != std::string::npos) line.resize(cut);
  if (line.find_first_not_of(kSpaces) == std::string::npos) return;
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq + 1 >= line.size()) return;
  std::string name = trim(line.substr(0, eq));
  std::string value = trim(line.substr(eq + 1));
  int configured = static_cast<int>(g_config_list.size()) - 1;
  if (contains_nocase(name, "menuitem") && configured < kMaxListEntries) {
    for (const item_t* it = full_item_list(); it->name != nullptr; ++it) {
      // The whole name must match, apart from case. A value that matches no item adds nothing, and
      // naming an item twice lists it twice.
      if (strlen(it->name) == value.size() && strcasecmp(it->name, value.c_str()) == 0) {
        g_config_texts.push_back(value);
        // Inserted before the terminator, which must stay last.
        g_config_list.insert(g_config_list.end() - 1, item_t{it->id, g_config_texts.back().c_str(), 0});
        break;
      }
    }
    return;
  }
  ftm_set_prop(name.c_str(), value.c_str());
}

// Splits text into lines as a reader of pieces of at most 2047 bytes sees them; a last line
// without a line end is still a line (its '=' rule then decides).
void config_text(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // A longer line is cut and each piece is parsed as a line of its own: 5000 bytes without a
    // line end become pieces of 2047, 2047 and 906.
    if (end - pos > kPiece) end = pos + kPiece;
    config_line(text.substr(pos, end - pos));
    pos = end;
  }
}

// Every mode other than MMI gives the PCBA path, so callers check the mode first. The pointer
// refers to a string inside factory_paths() and must not be kept across a change of it.
const char* report_path(int mode) {
  return mode == FTM_MODE_MMI ? factory_paths().mmi_report.c_str()
                              : factory_paths().pcba_report.c_str();
}

char result_char(int result) {
  return result == FTM_TEST_PASS ? 'P' : result == FTM_TEST_FAIL ? 'F' : ' ';
}

struct FileCloser {
  // unique_ptr does not call this for a null pointer, so a failed fopen never reaches fclose.
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads a report: its count byte and results. -2 without a count, -3 when the results are
// short; otherwise the count as stored, with at most 74 results read (no writer makes more).
int load_report(FILE* f, std::string* results) {
  int c = fgetc(f);
  if (c == EOF) return -2;
  // The count byte can be 0 to 255. A stored 200 reads at most 74 results but is still returned as
  // 200, so the caller can reject it.
  size_t want = static_cast<size_t>(std::min(c, kMaxListEntries));
  results->resize(want);
  if (want > 0 && fread(&(*results)[0], 1, want, f) != want) return -3;
  return c;
}

}  // namespace

// Returns the one shared object by reference, so a path changed through it applies to later calls.
FactoryPaths& factory_paths() {
  static FactoryPaths p;
  return p;
}

int read_factory_ini_text(const std::string& text) {
  g_config_texts.clear();
  g_config_list.assign(1, item_t{-1, nullptr, 0});
  config_text(text);
  return configured_item_count();
}

// Returns the number of menu items accepted, so 0 means either no file or no matching item. The
// old configuration is cleared before the file is opened and is lost even when the open fails.
int read_factory_ini(const char* path) {
  g_config_texts.clear();
  g_config_list.assign(1, item_t{-1, nullptr, 0});
  File f(fopen(path, "re"));
  if (!f) return 0;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  config_text(text);
  return configured_item_count();
}

// Valid only until the next configuration read, which replaces both the list and the texts behind
// it.
const item_t* configured_item_list() { return g_config_list.data(); }
int configured_item_count() { return static_cast<int>(g_config_list.size()) - 1; }

// Saves the results of the current mode: 1 on success, -1 for a wrong mode or failed open, -2 for
// a failed write. Passed, failed and untested items give the bytes 3, 'P', 'F', ' '. No ids are
// stored, so the order of the list is what ties a letter to its item.
int write_report(const item_t* list) {
  int mode = get_test_mode();
  if (mode != FTM_MODE_MMI && mode != FTM_MODE_PCBA) {
    FTM_LOG("[MAIN] unknown test mode : %d, write report failed\n", mode);
    return -1;
  }
  FTM_LOG(mode == FTM_MODE_MMI ? "[MAIN] write mmi mode report file\n"
                               : "[MAIN] write pcba mode report file\n");
  unsigned char buf[1 + kMaxListEntries];
  int cnt = 0;
  for (const item_t* it = list; it->name != nullptr && cnt < kMaxListEntries; ++it) {
    if (it->id == ITEM_BACK) continue;
    ftm_item* item = ftm_find_item(it->id);
    if (item == nullptr) continue;
    int r = ftm_get_result(item);
    buf[1 + cnt] = static_cast<unsigned char>(result_char(r));
    FTM_LOG("[MAIN] i=%d, test_cnt=%d, test_result=%d, name:%s\n", static_cast<int>(it - list), cnt, r,
            it->name);
    ++cnt;
  }
  buf[0] = static_cast<unsigned char>(cnt);
  // Written beside the report and renamed over it, so a failed write never leaves a
  // partial report in its place.
  std::string path = report_path(mode);
  std::string tmp = path + ".tmp";
  File f(fopen(tmp.c_str(), "we"));
  if (!f) {
    FTM_LOG("[MAIN] failed to open write report file\n");
    return -1;
  }
  bool ok = fwrite(buf, 1, static_cast<size_t>(cnt) + 1, f.get()) == static_cast<size_t>(cnt) + 1;
  // fflush moves the buffered bytes to the kernel and fsync then moves them to storage, so the
  // order matters. Both come before the rename, so that a power cut does not leave the new name on
  // a file without its data.
  ok = fflush(f.get()) == 0 && ok;
  ok = fsync(fileno(f.get())) == 0 && ok;
  f.reset();
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    FTM_LOG("[MAIN] write report file failed, cnt = %d\n", cnt);
    return -2;
  }
  FTM_LOG("[MAIN] write report file succeed\n");
  return 1;
}

// Sets the pass flag of one mode from its report. The flag is cleared first, so a missing, short
// or empty report counts as not passed.
int mmi_pcba_test_result(int mode) {
  if (mode != FTM_MODE_MMI && mode != FTM_MODE_PCBA) {
    FTM_LOG("[MAIN] <%s>unknown test mode : %d, failed\n", "mmi_pcba_test_result", mode);
    return -1;
  }
  std::atomic<int>& flag = mode == FTM_MODE_MMI ? g_mmi_flag : g_pcba_flag;
  flag = 0;
  File f(fopen(report_path(mode), "re"));
  if (!f) {
    FTM_LOG("[MAIN] fopen test mode(%d) report file failed\n", mode);
    return -1;
  }
  std::string results;
  int n = load_report(f.get(), &results);
  if (n == -2) {
    FTM_LOG("[MAIN] fread report file fail cnt = %d\n", 0);
    return -2;
  }
  // A negative n here can only be -3; results then has the size that was asked for, not the number
  // of bytes read.
  FTM_LOG("[MAIN] fread test_num = %d\n", n < 0 ? static_cast<int>(results.size()) : n);
  if (n <= 0 || n > kMaxListEntries) {
    FTM_LOG("[MAIN] fread cnt = %d!!!\n", n < 0 ? 0 : n);
    return -3;
  }
  bool all = true;
  for (char c : results) {
    FTM_LOG("[MAIN] fread test_result = %d\n", c);
    // An untested item is stored as a space, so it fails the whole report just as an 'F' does.
    all = all && c == 'P';
  }
  flag = all ? 1 : 0;
  return 0;
}

int mmi_pass_flag() { return g_mmi_flag.load(); }
int pcba_pass_flag() { return g_pcba_flag.load(); }

// Loads the current mode's report into its items. A missing file is created empty and 0 is
// returned with the items unchanged; reading that empty file later gives -2, because it has no
// count byte.
int read_report() {
  int mode = get_test_mode();
  if (mode != FTM_MODE_MMI && mode != FTM_MODE_PCBA) {
    FTM_LOG("[MAIN] <%s>unknown test mode : %d, read report failed\n", "read_report", mode);
    return -1;
  }
  bool mmi = mode == FTM_MODE_MMI;
  FTM_LOG(mmi ? "[MAIN] open mmi mode report file\n" : "[MAIN] open pcba mode report file\n");
  File f(fopen(report_path(mode), "re"));
  if (!f) {
    FTM_LOG("[MAIN] report file not exit, create one\n");
    FTM_LOG(mmi ? "[MAIN] create mmi mode report file\n" : "[MAIN] create pcba mode report file\n");
    // The x flag makes the open fail if the file has appeared meanwhile, so an existing report is
    // not emptied.
    File c(fopen(report_path(mode), "wxe"));
    FTM_LOG(c ? "[MAIN] create report file success\n" : "[MAIN] create report file failed\n");
    return 0;
  }
  std::string results;
  int n = load_report(f.get(), &results);
  if (n == -2) {
    FTM_LOG("[MAIN] fread fail cnt = %d\n", 0);
    return -2;
  }
  if (n < 0) {
    FTM_LOG("[MAIN] fread cnt = %d!!!\n", static_cast<int>(results.size()));
    return -3;
  }
  int i = 0;
  int stored = static_cast<int>(results.size());
  // Stops at the shorter of list and report. Entries without an item do not use up a letter, as in
  // write_report, so both sides count alike.
  for (const item_t* it = current_item_list(); it->name != nullptr && i < stored; ++it) {
    ftm_item* item = ftm_find_item(it->id);
    if (item == nullptr) continue;
    char r = results[static_cast<size_t>(i)];
    FTM_LOG("[MAIN] name = %s test_result = %d, i = %d\n", it->name, r, i);
    // Any other letter leaves the item's present result as it is.
    if (r == 'P') ftm_set_result(item, FTM_TEST_PASS);
    else if (r == 'F') ftm_set_result(item, FTM_TEST_FAIL);
    ++i;
  }
  return 0;
}

int update_fxt_result(int station, int flag) {
  // The station file belongs to the production-test service: updated in place, never made.
  board::UniqueFd fd(open(factory_paths().station_file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("update item fail, open file error\n");
    return -1;
  }
  const char* ch = flag == 1 ? "1" : "2";
  FTM_LOG(flag == 1 ? "update item for TEST_PASS\n" : "update item for TEST_FAIL\n");
  // Each station takes two bytes and only the first is written: station 3 is at offset 6. The byte
  // after it and the other stations stay untouched.
  if (pwrite(fd.get(), ch, 1, static_cast<off_t>(2 * station)) != 1) {
    FTM_LOG("write item [%d], result= %s failed(%s)\n", station, ch, strerror(errno));
    return flag == 1 ? -2 : -3;
  }
  FTM_LOG("write item [%d], result= %s\n", station, ch);
  return 0;
}

// The line ends are part of the match, so an "OK" inside other text does not count as the final
// answer.
const char kModemOk[] = "\r\nOK\r\n";

bool modem_answer_ok(const char* answer) { return strstr(answer, kModemOk) != nullptr; }

namespace {

// One command exchange: up to four tries of write, a short wait and one read of the answer.
int exchange(int fd, const std::string& line) {
  // A modem that never answers costs about 4 times 1.1 seconds per command before -2 is returned.
  // A failed write is logged and goes through the same wait and retry.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    FTM_LOG("[MAIN] \n\n");
    FTM_LOG("[MAIN] write request (%s) to modem\n", line.c_str());
    if (write(fd, line.data(), line.size()) < 0) FTM_LOG("[MAIN] write failed: %s\n", strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char rsp[256] = {};
    // The answer may be late: wait for it at most a second, so a silent modem never holds
    // the power-off.
    pollfd p{fd, POLLIN, 0};
    ssize_t n = 0;
    // One byte is kept back for the terminating zero that strstr needs. A failed read is turned
    // into length 0 below, so the index stays valid.
    if (poll(&p, 1, 1000) > 0 && (p.revents & POLLIN)) n = read(fd, rsp, sizeof rsp - 1);
    if (n < 0) n = 0;
    rsp[n] = '\0';
    const char* ok = strstr(rsp, kModemOk);
    FTM_LOG("[MAIN] expect rsp: %s\n", kModemOk);
    FTM_LOG("[MAIN] return rsp_buf: %s\n", rsp);
    FTM_LOG("[MAIN] p_eind = %s\n", ok ? ok : "(null)");
    if (ok != nullptr) {
      FTM_LOG("[MAIN] AT^DATOMW rsp ok\n");
      return 0;
    }
    FTM_LOG(attempt < 4 ? "[MAIN] AT^DATOMW rsp not ok, redo\n" : "[MAIN] AT^DATOMW rsp not ok, quit\n");
  }
  return -2;
}

}  // namespace

// Returns -1 without a modem, 0 once it answers OK and -2 after the last try. Station 2 with flag
// 1 and "CIT-PASS" sends "AT^DATOMW=2,1,CIT-PASS" and a line end. The text must be short: the line
// holds 63 characters, and cutting it would lose the line end.
int set_fxt_result_modem(int fd, int station, int flag, const char* text) {
  if (fd == -1) {
    FTM_LOG("[MAIN] %s:modem not available\n", "set_fxt_result_modem");
    return -1;
  }
  FTM_LOG("[MAIN] write %s to modem\n", text);
  char line[64];
  snprintf(line, sizeof line, "AT^DATOMW=%d,%s,%s\r\n", station, flag == 1 ? "1" : "2", text);
  return exchange(fd, line);
}

void report_results_to_modem() {
  mmi_pcba_test_result(FTM_MODE_MMI);
  mmi_pcba_test_result(FTM_MODE_PCBA);
  int pcba = pcba_pass_flag(), mmi = mmi_pass_flag();
  // The station file is updated before the modem is opened, so the results are recorded there even
  // when the modem cannot be reached.
  update_fxt_result(kStationPcba, pcba);
  update_fxt_result(kStationMmi, mmi);
  const char* path = factory_paths().modem.c_str();
  // O_NOCTTY keeps the modem's terminal device from becoming the controlling terminal of this
  // process.
  board::UniqueFd fd(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("[MAIN] Fail to open %s: %s\n", path, strerror(errno));
    return;
  }
  termios tio;
  if (tcgetattr(fd.get(), &tio) == 0) {
    // Raw mode turns off echo and the translation of line ends, so the answer arrives with the
    // exact bytes that kModemOk expects. If the settings cannot be read, the exchange goes on with
    // the present ones.
    cfmakeraw(&tio);
    tcsetattr(fd.get(), TCSANOW, &tio);
  }
  FTM_LOG("[MAIN] Enable Unsolicited Result Presentation in Current Link(%d)\n", 0);
  // The outcome is not checked, so both results are still sent if this command gets no OK.
  exchange(fd.get(), "AT^DLKS=0\r\n");
  const char* pcba_text = pcba == 1 ? "CIT-PASS" : "CIT-FAIL";
  FTM_LOG("[MAIN] PCBA description:%s\n", pcba_text);
  set_fxt_result_modem(fd.get(), kStationPcba, pcba, pcba_text);
  const char* mmi_text = mmi == 1 ? "MMI-PASS" : "MMI-FAIL";
  FTM_LOG("[MAIN] MMI description:%s\n", mmi_text);
  set_fxt_result_modem(fd.get(), kStationMmi, mmi, mmi_text);
}
