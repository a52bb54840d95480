// The registry, the configuration reader, the report and station files, and the upload to
// the modem (against a pseudo-terminal standing for the AT channel).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "files.h"

namespace {

// Checks the item registry, the properties, the configuration reader, the report files and the
// modem upload, each test in a temporary directory of its own. The fixture points the shared
// factory_paths() there, resets registry, properties and mode, and registers three items whose
// entry counts its calls. A test then picks the mode first, because both the results and the
// report that is read or written depend on it. Files are prepared with spit and compared through
// slurp. The upload tests run a thread on the master side of a pseudo-terminal and join it before
// reading what it recorded.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// priv is the int placed right behind the item. The 7 has no meaning beyond being recognisable
// when ftm_entry hands it back.
int stand_in_entry(ftm_param*, void* priv) {
  ++*static_cast<int*>(priv);
  return 7;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/factory-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    FactoryPaths& p = factory_paths();
    p.mmi_report = dir_ + "/mmi_report.dat";
    p.pcba_report = dir_ + "/pcba_report.dat";
    p.station_file = dir_ + "/fxt_result.txt";
    // Nothing exists at this path, so an upload finds no modem unless the test puts a
    // pseudo-terminal's name here.
    p.modem = dir_ + "/no-modem";
    ftm_init();
    ftm_clear_props();
    set_test_mode(FTM_MODE_NONE);
    // Stand-ins for three items of the lists: touch screen, display, keys.
    for (int id : {41, 10, 28}) {
      // The extra sizeof(int) bytes follow the ftm_item, so item + 1 is the address of the call
      // counter. The registry test expects 1 after one call and so relies on these bytes starting
      // at zero.
      ftm_item* item = ftm_alloc(id, sizeof(int));
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(ftm_register(item, stand_in_entry, item + 1), 0);
      items_[id] = item;
    }
  }
  void TearDown() override {
    set_test_mode(FTM_MODE_NONE);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_;
  ftm_item* items_[ITEM_MAX_IDS] = {};
};

TEST_F(Files, RegistryEntriesAndPerModeResults) {
  ftm_param param{"x"};
  // Two different refusals: 75 is no valid id, for ftm_alloc either, while 3 is valid but has
  // nothing registered.
  EXPECT_EQ(ftm_entry(75, &param), -EINVAL);
  EXPECT_EQ(ftm_entry(3, &param), -ENOENT);
  EXPECT_EQ(ftm_entry(41, &param), 7);
  EXPECT_EQ(*reinterpret_cast<int*>(items_[41] + 1), 1);
  EXPECT_EQ(ftm_alloc(75, 0), nullptr);
  // Both attempts to register this item fail, so the registry does not hold it and the test has to
  // free it.
  ftm_item* never = ftm_alloc(24, 0);
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(ftm_find_item(24), nullptr) << "allocated but not registered";
  EXPECT_EQ(ftm_register(nullptr, stand_in_entry, nullptr), -EINVAL);
  EXPECT_EQ(ftm_register(never, nullptr, nullptr), -EINVAL);
  free(never);

  EXPECT_EQ(ftm_set_result(items_[10], FTM_TEST_PASS), -1) << "top menu: no mode";
  EXPECT_EQ(ftm_get_result(items_[10]), FTM_TEST_UNKNOWN);
  set_test_mode(FTM_MODE_MMI);
  EXPECT_EQ(ftm_set_result(items_[10], FTM_TEST_PASS), 0);
  set_test_mode(FTM_MODE_PCBA);
  EXPECT_EQ(ftm_set_result(items_[10], FTM_TEST_FAIL), 0);
  EXPECT_EQ(ftm_get_result(items_[10]), FTM_TEST_FAIL);
  set_test_mode(FTM_MODE_MMI);
  EXPECT_EQ(ftm_get_result(items_[10]), FTM_TEST_PASS);
  // One byte per mode: the high byte 01 is the MMI pass, the low byte 02 the PCBA fail. That is
  // why the PCBA result did not disturb the MMI one.
  EXPECT_EQ(items_[10]->result, 0x0102u);

  EXPECT_EQ(current_item_list(), mmi_default_list());
  set_test_mode(FTM_MODE_PCBA);
  int n = 0;
  for (const item_t* it = current_item_list(); it->name; ++it) ++n;
  EXPECT_EQ(n, 24) << "23 items and BACK";
}

TEST_F(Files, PropertiesKeepTheFirstValue) {
  EXPECT_EQ(ftm_set_prop("a", "1"), 0);
  EXPECT_EQ(ftm_set_prop("a", "2"), -EEXIST);
  EXPECT_STREQ(ftm_get_prop("a"), "1");
  EXPECT_EQ(ftm_set_prop("A", "3"), 0) << "names are case-sensitive";
  // A null value is accepted and takes the name, but reads back like a name that was not set.
  EXPECT_EQ(ftm_set_prop("nul", nullptr), 0);
  EXPECT_EQ(ftm_get_prop("nul"), nullptr);
  EXPECT_EQ(ftm_set_prop(nullptr, "x"), -EINVAL);
  EXPECT_EQ(ftm_get_prop(nullptr), nullptr);
}

TEST_F(Files, ConfigurationLines) {
  const char* text =
      "a=b=c\n"
      "x=\n"
      "k1=v // note\n"
      "k2=v ;note\n"
      "  \t\n"
      "noequals\n"
      "MenuItem = wi-fi\n"
      "menuitem=unknown thing\n"
      "top_menuitem2=触摸屏\n"
      "y =";
  // The return value counts the menu entries taken, not the lines: wi-fi and 触摸屏 make 2, the
  // unknown name adds none. Keys match in any case, and a value starts after the first '=', so
  // "a=b=c" gives "b=c".
  EXPECT_EQ(read_factory_ini_text(text), 2);
  EXPECT_STREQ(ftm_get_prop("a"), "b=c");
  ASSERT_NE(ftm_get_prop("x"), nullptr);
  EXPECT_STREQ(ftm_get_prop("x"), "");
  EXPECT_STREQ(ftm_get_prop("k1"), "v");
  EXPECT_STREQ(ftm_get_prop("k2"), "v");
  EXPECT_EQ(ftm_get_prop("y"), nullptr) << "a last line ending in '=' is ignored";
  EXPECT_EQ(ftm_get_prop("noequals"), nullptr);
  const item_t* list = configured_item_list();
  EXPECT_EQ(list[0].id, 27);
  EXPECT_STREQ(list[0].name, "wi-fi") << "the configured entry keeps the text as written";
  EXPECT_EQ(list[1].id, 41);
  EXPECT_EQ(list[2].name, nullptr);

  // A second file: its properties already set are refused; the list starts again.
  std::string second = dir_ + "/factory.chn.ini";
  spit(second, "a=other\nnew=1\n");
  // Zero means no menu entry was taken. The missing file below gives the same 0, so the return
  // value does not tell the two apart.
  EXPECT_EQ(read_factory_ini(second.c_str()), 0);
  EXPECT_STREQ(ftm_get_prop("a"), "b=c");
  EXPECT_STREQ(ftm_get_prop("new"), "1");
  EXPECT_EQ(read_factory_ini((dir_ + "/missing").c_str()), 0);

  // A line longer than a reader's piece is read as several lines.
  std::string long_line = "long=" + std::string(2047 - 5, 'x') + "split=yes\n";
  // "long=" and 2042 x's fill exactly 2047 characters, so the cut falls just before "split=yes",
  // which is then parsed as a line of its own.
  EXPECT_EQ(read_factory_ini_text(long_line), 0);
  ASSERT_NE(ftm_get_prop("long"), nullptr);
  EXPECT_EQ(strlen(ftm_get_prop("long")), 2047u - 5);
  EXPECT_STREQ(ftm_get_prop("split"), "yes");

  // A full list: further menu items become properties.
  std::string many;
  for (int i = 0; i < 80; ++i) many += "menuitem" + std::to_string(i) + "=BACK\n";
  // menuitem0 to menuitem73 fill the 74 places, so menuitem74 is the first to be stored as a
  // property.
  EXPECT_EQ(read_factory_ini_text(many), 74);
  EXPECT_STREQ(ftm_get_prop("menuitem74"), "BACK");
}

TEST_F(Files, ReportRoundTripAndOverallFlags) {
  set_test_mode(FTM_MODE_MMI);
  // The codes step through the states of a report: -1 for no file, -2 for an empty one, -3 for a
  // damaged one and 0 for a readable one.
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_MMI), -1) << "no report yet";
  EXPECT_EQ(read_report(), 0);
  EXPECT_EQ(slurp(factory_paths().mmi_report), "") << "a missing report is created empty";
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_MMI), -2);

  ftm_set_result(items_[41], FTM_TEST_PASS);
  ftm_set_result(items_[10], FTM_TEST_FAIL);
  // The file is a count byte followed by one letter per registered item: P, F or a blank for
  // untested.
  EXPECT_EQ(write_report(current_item_list()), 1);
  // List order: 41 touch, 10 display, 28 keys (untested); BACK and unregistered ids take none.
  EXPECT_EQ(slurp(factory_paths().mmi_report), std::string("\x03PF ", 4));
  // 0 says that the report is well formed, not that it passed; the pass flag stays 0 as long as an
  // F or a blank is in it.
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_MMI), 0);
  EXPECT_EQ(mmi_pass_flag(), 0);

  ftm_set_result(items_[10], FTM_TEST_PASS);
  ftm_set_result(items_[28], FTM_TEST_PASS);
  EXPECT_EQ(write_report(current_item_list()), 1);
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_MMI), 0);
  EXPECT_EQ(mmi_pass_flag(), 1);

  // Read back into fresh records; ' ' leaves a result alone.
  spit(factory_paths().mmi_report, std::string("\x03" "F P", 4));
  // The literal above is in two parts because F is a hex digit and would otherwise be read into
  // the \x03 escape.
  items_[41]->result = 0;
  // A fail in the MMI byte, which the blank in second place must leave standing.
  items_[10]->result = 0x0200;
  items_[28]->result = 0;
  EXPECT_EQ(read_report(), 0);
  EXPECT_EQ(ftm_get_result(items_[41]), FTM_TEST_FAIL);
  EXPECT_EQ(ftm_get_result(items_[10]), FTM_TEST_FAIL);
  EXPECT_EQ(ftm_get_result(items_[28]), FTM_TEST_PASS);

  // Damaged reports: short, or a count no writer makes.
  spit(factory_paths().pcba_report, std::string("\x05PP", 3));
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_PCBA), -3);
  EXPECT_EQ(pcba_pass_flag(), 0);
  spit(factory_paths().pcba_report, std::string(1, '\xC8') + std::string(200, 'P'));
  // 0xC8 is 200 and 200 letters follow, so the length agrees and the count alone gets the report
  // refused.
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_PCBA), -3);
  EXPECT_EQ(pcba_pass_flag(), 0) << "a count no writer makes never passes";
  // Read back, such a report restores at most 74 results (here all three items).
  set_test_mode(FTM_MODE_PCBA);
  spit(factory_paths().pcba_report, std::string(1, '\xC8') + std::string(74, 'F'));
  EXPECT_EQ(read_report(), 0);
  EXPECT_EQ(ftm_get_result(items_[41]), FTM_TEST_FAIL);
  EXPECT_EQ(ftm_get_result(items_[28]), FTM_TEST_FAIL);
  spit(factory_paths().pcba_report, std::string(1, '\0'));
  EXPECT_EQ(mmi_pcba_test_result(FTM_MODE_PCBA), -3) << "no result: not passed";
  EXPECT_EQ(mmi_pcba_test_result(0), -1);
  set_test_mode(FTM_MODE_NONE);
  EXPECT_EQ(write_report(current_item_list()), -1);
}

// Answers each command line on the modem side of a pseudo-terminal with a fixed answer.
struct FakeModem {
  int master = -1, slave = -1;
  // Filled by the thread without a lock, so read it after the join.
  std::string seen;
  std::thread thread;
  void start(const char* answer) {
    char name[128];
    termios raw{};
    // Raw mode keeps the terminal from echoing or changing line ends, so seen holds the bytes
    // exactly as they were sent.
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    path = name;
    std::string a = answer;
    thread = std::thread([this, a] {
      char buf[256];
      ssize_t n;
      while ((n = read(master, buf, sizeof buf)) > 0) {
        std::string chunk(buf, static_cast<size_t>(n));
        seen += chunk;
        // A command that arrives in pieces is answered once, when the piece with its line end
        // comes.
        if (chunk.find('\n') != std::string::npos && write(master, a.data(), a.size()) < 0) break;
      }
    });
  }
  void stop() {
    close(slave);
    shutdown_master();
  }
  // Once every slave side is closed the master's read ends, and so the thread.
  void shutdown_master() {
    // Join first, since the thread reads from master until then. With a slave side still open this
    // would wait for ever.
    thread.join();
    close(master);
  }
  std::string path;
};

TEST_F(Files, UploadWritesStationsAndSendsTheOutcome) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "0\n";
  spit(factory_paths().station_file, lines);
  spit(factory_paths().mmi_report, std::string("\x02PF", 3));
  spit(factory_paths().pcba_report, std::string("\x02PP", 3));
  FakeModem modem;
  modem.start("\r\nOK\r\n");
  factory_paths().modem = modem.path;
  report_results_to_modem();
  close(modem.slave);
  std::string st = slurp(factory_paths().station_file);
  // Each station takes two bytes, digit and newline, so station 17 is at offset 34 and 18 at 36. 1
  // stands for pass and 2 for fail.
  EXPECT_EQ(st[2 * 17], '1');
  EXPECT_EQ(st[2 * 18], '2');
  EXPECT_EQ(st.size(), 40u) << "updated in place";
  modem.shutdown_master();
  EXPECT_EQ(modem.seen, "AT^DLKS=0\r\nAT^DATOMW=17,1,CIT-PASS\r\nAT^DATOMW=18,2,MMI-FAIL\r\n");
}

TEST_F(Files, UploadRetriesFourTimesAndNeverMakesTheStationFile) {
  FakeModem modem;
  modem.start("\r\nERROR\r\n");
  EXPECT_EQ(set_fxt_result_modem(modem.slave, 18, 1, "MMI-PASS"), -2);
  EXPECT_EQ(set_fxt_result_modem(-1, 18, 1, "MMI-PASS"), -1);
  modem.stop();
  size_t count = 0;
  // Stepping one past each match keeps find from returning the same one again.
  for (size_t p = 0; (p = modem.seen.find("AT^DATOMW=18,1,MMI-PASS\r\n", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(update_fxt_result(17, 1), -1);
  EXPECT_EQ(slurp(factory_paths().station_file), "");
  report_results_to_modem();  // no modem, no station file: logged, nothing made
  EXPECT_NE(access(factory_paths().station_file.c_str(), F_OK), 0);
  // No modem at all: the station file is still updated.
  spit(factory_paths().station_file, std::string(40, '0'));
  report_results_to_modem();
  // Here the file has no newlines: offsets 34 and 36 become 2 and the 0 between them stays.
  // Without report files both outcomes count as failed.
  EXPECT_EQ(slurp(factory_paths().station_file).substr(34, 3), "202");
}

TEST_F(Files, ASilentModemEndsEachTryWithinItsBound) {
  int master = -1, slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  // No time is measured: a wait without a bound would show as a test that hangs. The commands stay
  // buffered in the pseudo-terminal until the read below.
  EXPECT_EQ(set_fxt_result_modem(slave, 17, 2, "CIT-FAIL"), -2);
  char buf[512];
  ssize_t n = read(master, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  buf[n] = '\0';
  EXPECT_NE(strstr(buf, "AT^DATOMW=17,2,CIT-FAIL\r\n"), nullptr);
  close(slave);
  close(master);
}

}  // namespace
