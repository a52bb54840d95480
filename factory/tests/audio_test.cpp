// The audio items against a stand-in audio module (bound by name from its folder) on an
// in-memory screen: what each worker plays and records, the codec command lines, the headset
// checks, the wave list, the built-in tone and the module check.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_items.h"
#include "support/board_test.h"
#include "factory_main.h"
#include "item_screen.h"
#include "views.h"

namespace {

using board_test::read_file;
using board_test::write_file;

// Evaluated during static initialisation, so the variable is in the environment before the first
// test runs.
const bool kScaled = [] { return setenv("BOARD_TIME_SCALE", "0.01", 1) == 0; }();

// The stand-in module, opened by the same path as the items open it (one instance).
struct FakeModule {
  void* lib = nullptr;
  void (*reset)() = nullptr;
  size_t (*journal_fn)(char*, size_t) = nullptr;
  size_t (*sink_fn)(unsigned char*, size_t) = nullptr;
  size_t (*sink_size)() = nullptr;
  void open(const std::string& path) {
    // Opening a library that is already loaded yields the same instance, so the journal and sink
    // read here are the ones the items write to. RTLD_NOW makes an unresolved symbol fail at this
    // point.
    lib = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    reset = reinterpret_cast<void (*)()>(dlsym(lib, "fake_audio_reset"));
    journal_fn = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(lib, "fake_audio_journal"));
    sink_fn = reinterpret_cast<size_t (*)(unsigned char*, size_t)>(dlsym(lib, "fake_audio_sink"));
    sink_size = reinterpret_cast<size_t (*)()>(dlsym(lib, "fake_audio_sink_size"));
    ASSERT_TRUE(reset && journal_fn && sink_fn && sink_size);
  }
  // Called twice: with no buffer to learn the length, then to fill a string of that length. sink()
  // works the same way.
  std::string journal() {
    std::string s(journal_fn(nullptr, 0), '\0');
    journal_fn(&s[0], s.size());
    return s;
  }
  std::string sink() {
    std::string s(sink_fn(nullptr, 0), '\0');
    sink_fn(reinterpret_cast<unsigned char*>(&s[0]), s.size());
    return s;
  }
};

// Polls up to 20000 times with 1 ms between, so a condition that never comes true costs at least
// 20 s before the test fails.
bool wait_until(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Presses a key once the item waits for one more key than before.
void press_when_waiting(int key, unsigned* seen) {
  // With seen at 4 the key is held back until a fifth wait has begun, and seen becomes 5. The next
  // press then needs a sixth wait, which shows that the item took this key and came back for more.
  ASSERT_TRUE(wait_until([&] { return key_queue().waits_begun() > *seen; })) << "no wait for key " << key;
  *seen = key_queue().waits_begun();
  ui_push_key(key);
}

// Fixture that gives each test its own folder of input files, a freshly bound module with an empty
// journal, and a shell hook that records command lines instead of running them.
class Audio : public ::testing::Test {
 protected:
  // Screen, key input and item registration are set up once for the whole suite; the tests share
  // the registered items.
  static void SetUpTestSuite() {
    ASSERT_EQ(gr_init_memory(480, 800, 2), 0);
    ui_start();
    ftm_init();
    ASSERT_EQ(audio_init(), 0);
  }
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/factory-audio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    AudioPaths& p = audio_paths();
    // The two literals are joined by the compiler, so FAKE_AUDIO_DIR has to be a string literal.
    // Its slash is added here.
    p.module_dir = FAKE_AUDIO_DIR "/";
    p.testsong = dir_ + "/testsong.pcm";
    p.ringtone = dir_ + "/ringtone.pcm";
    p.h2w = dir_ + "/h2w";
    p.accdet = dir_ + "/accdet";
    p.wave_ini = dir_ + "/factory.ini";
    p.wave_ini_system = dir_ + "/system-factory.ini";
    write_file(p.accdet, "");
    // A binding left by the previous test is dropped so that the check below looks in the folder
    // just set.
    audio_unbind_module();
    ASSERT_EQ(audio_module_check(), 0);
    module_.open(std::string(FAKE_AUDIO_DIR) + "/audio.primary.kt7310.fxt.so");
    module_.reset();
    set_test_mode(FTM_MODE_PCBA);
    shell_.clear();
    // The item calls this from its own thread while the test may be reading the list, hence the
    // lock. Returning 0 makes each command look successful.
    g_item_shell = [this](const char* cmd) {
      std::lock_guard<std::mutex> lock(shell_mu_);
      shell_.push_back(cmd);
      return 0;
    };
  }
  void TearDown() override {
    set_test_mode(FTM_MODE_NONE);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Runs item id on its own thread; keys() drives it; the item's result.
  int run_item(int id, const std::function<void(unsigned*)>& keys) {
    ftm_item* item = ftm_find_item(id);
    EXPECT_NE(item, nullptr);
    if (item == nullptr) return -1;
    // The ftm_item outlives a run, so the old result is cleared to keep it from passing for the
    // new one.
    item->result = 0;
    // Read before the thread starts, so that the item's very first wait already counts as a new
    // one.
    unsigned seen = key_queue().waits_begun();
    std::thread t([id] {
      ftm_param param{"测试"};
      ftm_entry(id, &param);
    });
    // The keys are pressed from the test's thread while the item runs on the other. Unless the
    // item ends by itself, they must finish with one that closes it, or the join below does not
    // return.
    keys(&seen);
    t.join();
    return ftm_get_result(item);
  }
  std::vector<std::string> shell() {
    std::lock_guard<std::mutex> lock(shell_mu_);
    return shell_;
  }
  std::string dir_;
  FakeModule module_;
  std::mutex shell_mu_;
  std::vector<std::string> shell_;
};

// Counts matches that do not overlap, as the search resumes behind each one.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST_F(Audio, PlaybackLoopsTheFileInChunks) {
  // The sizes cover three whole chunks and a rest of 100 bytes, a file shorter than one chunk, and
  // exactly one chunk.
  struct Case {
    int id;
    size_t file_size;
    bool speaker;
  } cases[] = {{29, 3 * 4224 + 100, true}, {44, 1000, false}, {29, 4224, true}};
  for (const Case& c : cases) {
    std::string data(c.file_size, '\0');
    // The pattern makes a misplaced chunk visible: the first chunk starts with byte 1, the second
    // with 129.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    write_file(c.speaker ? audio_paths().testsong : audio_paths().ringtone, data);
    module_.reset();
    int r = run_item(c.id, [&](unsigned* seen) {
      // Eight chunks are more than two rounds of the longest file, so the restart at its beginning
      // is covered.
      ASSERT_TRUE(wait_until([&] { return module_.sink_size() >= 8 * 4224; }));
      press_when_waiting(kKeyMenu, seen);
    });
    EXPECT_EQ(r, FTM_TEST_PASS);
    std::string sink = module_.sink();
    ASSERT_EQ(sink.size() % 4224, 0u);
    // Whole chunks of the file from its start; a short piece is played once padded with
    // silence, then the file starts again.
    size_t whole = c.file_size / 4224;
    std::vector<std::string> chunks;
    // For 12772 bytes the expected cycle is three chunks, and the last 100 bytes do not appear in
    // it. For 1000 bytes it is one chunk of 1000 bytes followed by 3224 zeros.
    for (size_t k = 0; k < whole; ++k) chunks.push_back(data.substr(k * 4224, 4224));
    if (whole == 0) chunks.push_back(data + std::string(4224 - data.size(), '\0'));
    for (size_t k = 0; k < sink.size() / 4224; ++k)
      ASSERT_EQ(sink.substr(k * 4224, 4224), chunks[k % chunks.size()]) << "item " << c.id << " chunk " << k;
    std::string j = module_.journal();
    // As many matching journal lines as chunks means that each chunk went out with the expected
    // last number, 2 for the speaker items and 1 for the other. The leading space keeps longer
    // byte counts from matching.
    EXPECT_EQ(count_of(j, c.speaker ? " 4224 2\n" : " 4224 1\n"), sink.size() / 4224) << "output of item " << c.id;
    EXPECT_NE(j.find("standby out"), std::string::npos);
  }
}

TEST_F(Audio, AMissingSoundFileStillTakesTheVerdict) {
  // The item must still wait for a key and accept Back as a fail, with nothing written to the
  // output.
  int r = run_item(29, [&](unsigned* seen) { press_when_waiting(kKeyBack, seen); });
  EXPECT_EQ(r, FTM_TEST_FAIL);
  EXPECT_EQ(module_.sink_size(), 0u);
}

TEST_F(Audio, RecordAndPlayChunksAndCodecLines) {
  struct Case {
    int id;
    const char* chunk;  // "in BYTES INPUT MODE"
    const char* out;
    // Codec command lines of the whole run in order; the comparison below also fails on an extra
    // or repeated line.
    std::vector<std::string> lines;
  } cases[] = {
      {21, "in 4224 1 1\n", "out 4224 2\n", {}},
      {22, "in 4224 2 1\n", "out 4224 2\n",
       {"echo 0xac 0x10 > /sys/devices/0.codec/kt5720_reg", "echo 0xad 0x10 > /sys/devices/0.codec/kt5720_reg",
        "echo 0xc9 0x32 > /sys/devices/0.codec/kt5720_reg", "echo 0xf9 0xe7 > /sys/devices/0.codec/kt5720_reg",
        "echo 0xc3 0x63 > /sys/devices/0.codec/kt5720_reg", "echo 0xc3 0xdf > /sys/devices/0.codec/kt5720_reg"}},
      {23, "in 704 2 2\n", "out 704 2\n",
       {"echo 0xc9 0x35 > /sys/devices/0.codec/kt5720_reg", "echo 0xc3 0x63 > /sys/devices/0.codec/kt5720_reg",
        "echo 0xc3 0xdf > /sys/devices/0.codec/kt5720_reg"}},
  };
  for (const Case& c : cases) {
    module_.reset();
    // No item is running between cases, so the list can be emptied without the lock.
    shell_.clear();
    int r = run_item(c.id, [&](unsigned* seen) {
      // Five played chunks show that recording and playback keep going together and do not stop
      // after the first round.
      ASSERT_TRUE(wait_until([&] { return count_of(module_.journal(), c.out) >= 5; }));
      press_when_waiting(kKeyMenu, seen);
    });
    EXPECT_EQ(r, FTM_TEST_PASS);
    std::string j = module_.journal();
    // Equal counts mean that no read used another size, input or mode. The standby line does not
    // disturb this, because its "in" is followed by a line end and not a space.
    EXPECT_EQ(count_of(j, "in "), count_of(j, c.chunk)) << "item " << c.id << ": every read of " << c.chunk;
    EXPECT_EQ(count_of(j, "out "), count_of(j, c.out)) << "item " << c.id;
    // Input must go to standby directly before output.
    EXPECT_NE(j.find("standby in\nstandby out\n"), std::string::npos) << j.substr(j.size() > 200 ? j.size() - 200 : 0);
    EXPECT_EQ(shell(), c.lines) << "item " << c.id;
  }
}

// Walks one run of the item through refusals, unplugging and two different headset keys. A refused
// Menu shows up as a new wait, which the next press_when_waiting depends on.
TEST_F(Audio, HeadsetKeyItemRefusesMenuUntilHeadsetAndKey) {
  write_file(audio_paths().h2w, "0\n");
  int r = run_item(16, [&](unsigned* seen) {
    press_when_waiting(kKeyMenu, seen);  // no headset: refused, the item waits again
    write_file(audio_paths().h2w, "1\n");
    press_when_waiting(kKeyMenu, seen);  // headset, but its key not yet pressed: refused
    press_when_waiting(226, seen);
    // The ready state changes on the item's side some time after the key, so the test waits for it
    // before pulling the headset.
    ASSERT_TRUE(wait_until([] { return audio_headset_ready() == 1; }));
    write_file(audio_paths().h2w, "0\n");  // pulled: the key must be pressed again
    // Both values must fall back: were the key still remembered, plugging in again would be enough
    // to pass.
    ASSERT_TRUE(wait_until([] { return audio_headset_ready() == 0 && audio_headset_key_seen() == 0; }));
    write_file(audio_paths().h2w, "2\n");  // headphones without microphone
    press_when_waiting(kKeyMenu, seen);
    write_file(audio_paths().h2w, "1\n");
    press_when_waiting(kKeyHome, seen);  // Home does nothing
    press_when_waiting(107, seen);
    ASSERT_TRUE(wait_until([] { return audio_headset_ready() == 1; }));
    press_when_waiting(kKeyMenu, seen);
  });
  EXPECT_EQ(r, FTM_TEST_PASS);
  EXPECT_EQ(audio_headset_ready(), 0) << "cleared on the way out";
  std::string j = module_.journal();
  // The same loop has to be switched on and then off again.
  EXPECT_NE(j.find("loop 4 1\n"), std::string::npos);
  EXPECT_NE(j.find("loop 4 0\n"), std::string::npos);
}

TEST_F(Audio, HeadsetLoopsWithAndWithoutTheKey) {
  struct Case {
    int id;
    const char* loop;
    int key;  // a headset key of the item, or 0 when none is asked for
  } cases[] = {{13, "loop 6 1\n", 0}, {17, "loop 5 1\n", 0}, {20, "loop 9 1\n", 115}, {20, "loop 9 1\n", 165}};
  // Item 20 runs twice to show that either of its two keys is enough, while items 13 and 17 become
  // ready from the headset alone.
  for (const Case& c : cases) {
    module_.reset();
    write_file(audio_paths().h2w, "2\n");  // headphones without microphone
    int r = run_item(c.id, [&](unsigned* seen) {
      press_when_waiting(kKeyMenu, seen);  // refused
      write_file(audio_paths().h2w, "1\n");
      if (c.key != 0) {
        press_when_waiting(kKeyMenu, seen);  // still refused: the key was not pressed
        press_when_waiting(c.key, seen);
      }
      ASSERT_TRUE(wait_until([] { return audio_headset_ready() == 1; })) << c.id;
      press_when_waiting(kKeyMenu, seen);
    });
    EXPECT_EQ(r, FTM_TEST_PASS) << c.id;
    EXPECT_NE(module_.journal().find(c.loop), std::string::npos) << c.id;
  }
}

TEST_F(Audio, PassFailViewItems) {
  // Item 14: choices are ignored until a headset is in; item 15 needs one to start at all.
  write_file(audio_paths().h2w, "0\n");
  int r = run_item(14, [&](unsigned* seen) {
    press_when_waiting(kKeyPower, seen);  // "Test Pass" refused: no headset
    write_file(audio_paths().h2w, "1\n");
    // Without this wait the next choice could arrive before the item has noticed the headset and
    // be refused again.
    ASSERT_TRUE(wait_until([] { return audio_headset_ready() == 1; }));
    press_when_waiting(kKeyPower, seen);
  });
  EXPECT_EQ(r, FTM_TEST_PASS);
  // Each command appears once although the choice was made twice, so the refused attempt issued
  // nothing.
  EXPECT_EQ(shell(), (std::vector<std::string>{"echo c 0 0 > /proc/driver/codec", "echo x 0 0 > /proc/driver/codec"}));

  write_file(audio_paths().h2w, "0\n");
  // No key is pressed, so a version of the item that waited for one would block the join in
  // run_item.
  EXPECT_EQ(run_item(15, [](unsigned*) {}), FTM_TEST_UNKNOWN) << "no headset: the item ends by itself";
  // Headphones without a microphone are enough for item 15, unlike the items that refuse Menu with
  // the same value.
  write_file(audio_paths().h2w, "2\n");
  r = run_item(15, [&](unsigned* seen) {
    // Moves from the first choice to the second, which Power then selects as the fail.
    press_when_waiting(kKeyDown, seen);
    press_when_waiting(kKeyPower, seen);
  });
  EXPECT_EQ(r, FTM_TEST_FAIL);

  // Item 30: the wave list, from the first file that opens, or none.
  struct Wave {
    const char* sdcard;  // nullptr: missing
    const char* system;
  } waves[] = {{nullptr, nullptr}, {nullptr, "//AudioWavePlayFile\na.wav\n"}, {"//AudioWavePlayFile\nb.wav\n", nullptr}};
  for (const Wave& w : waves) {
    // Both files from the round before are removed, so that a null entry really means a missing
    // file.
    unlink(audio_paths().wave_ini.c_str());
    unlink(audio_paths().wave_ini_system.c_str());
    if (w.sdcard != nullptr) write_file(audio_paths().wave_ini, w.sdcard);
    if (w.system != nullptr) write_file(audio_paths().wave_ini_system, w.system);
    // With either file or none the view must open and take its first choice as a pass; the names
    // themselves are covered by the WaveList test.
    r = run_item(30, [&](unsigned* seen) { press_when_waiting(kKeyPower, seen); });
    EXPECT_EQ(r, FTM_TEST_PASS);
  }
}

TEST_F(Audio, CodecLoopItemsAndCommandLoopbacks) {
  struct Case {
    int id;
    const char* loop;  // journal line of the start, or "" for command items
    std::vector<std::string> lines;
  } cases[] = {
      {18, "loop 7 1\n", {}},
      {19, "loop 8 1\n", {}},
      {12, "", {"echo a 0 0 > /proc/driver/codec", "echo x 0 0 > /proc/driver/codec"}},
  };
  // Items 18 and 19 start a module loop and issue no command, and Back fails them. Item 12 works
  // through two command lines and offers a choice list instead.
  for (const Case& c : cases) {
    module_.reset();
    shell_.clear();
    int r = run_item(c.id, [&](unsigned* seen) {
      if (c.id == 12) {
        press_when_waiting(kKeyDown, seen);   // "Test Fail"
        press_when_waiting(kKeyPower, seen);  // chosen
      } else {
        press_when_waiting(kKeyBack, seen);
      }
    });
    EXPECT_EQ(r, FTM_TEST_FAIL) << c.id;
    if (*c.loop) {
      EXPECT_NE(module_.journal().find(c.loop), std::string::npos) << c.id;
    }
    EXPECT_EQ(shell(), c.lines) << c.id;
  }
}

TEST_F(Audio, BuiltInToneAndModuleCheck) {
  // 209230 bytes are 49 chunks of 4224 (206976) and a rest of 2254, the numbers that the journal
  // checks below look for.
  EXPECT_EQ(builtin_tone().size(), 209230u);
  // With both arguments 0 the call still returns 1 but must leave the sink untouched.
  EXPECT_EQ(audio_builtin_tone(0, 0), 1);
  EXPECT_EQ(module_.sink_size(), 0u);
  EXPECT_EQ(audio_builtin_tone(1, 1), 1);
  std::string sink = module_.sink();
  ASSERT_EQ(sink.size(), 209230u);
  EXPECT_EQ(sink, std::string(builtin_tone().begin(), builtin_tone().end()));
  std::string j = module_.journal();
  EXPECT_EQ(count_of(j, "out 4224 2\n"), 49u);
  // The rest goes out at its own length without padding, directly followed by standby.
  EXPECT_NE(j.find("out 2254 2\nstandby out\n"), std::string::npos);
  audio_fm_hp_enable(1);
  audio_fm_hp_enable(0);
  EXPECT_NE(module_.journal().find("fm 1\nfm 0\n"), std::string::npos);

  // A folder without the module: the check fails, and fails again on the next use.
  audio_unbind_module();
  // The folder exists but holds no module; further down a folder that does not exist has to give
  // the same answer.
  audio_paths().module_dir = dir_ + "/";
  EXPECT_EQ(audio_module_check(), 1);
  EXPECT_EQ(audio_module_check(), 1);
  audio_paths().module_dir = dir_ + "/none/";
  EXPECT_EQ(audio_module_check(), 1);
  audio_paths().module_dir = FAKE_AUDIO_DIR "/";
  // Earlier failures must not stick: once the folder is right again, the check succeeds without
  // another unbind.
  EXPECT_EQ(audio_module_check(), 0);
}

TEST(WaveList, NamesAfterTheStartLine) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"a.wav\nb.wav\n", {}},
      {"x\n//AudioWavePlayFile\na.wav\n\nb.wav;comment\r\nc.wav", {"a.wav", "b.wav", "c.wav"}},
      {"//AudioWavePlayFile;x\n;only comment\nd.wav\n", {"d.wav"}},
      {"//AudioWavePlayFileX\na.wav\n", {}},
  };
  // The table shows that names before the start line are ignored, that the start line may carry a
  // comment but no further letters, that blank and comment-only lines give no name, and that a
  // last line without a line end still counts.
  for (const Case& c : cases) EXPECT_EQ(wave_list_from_text(c.text), c.names) << c.text;
  // A line above 99 characters goes on as the next line.
  std::string long_name(120, 'w');
  // 120 characters split into 99 and 21, so one overlong name comes back as two entries.
  std::vector<std::string> got = wave_list_from_text("//AudioWavePlayFile\n" + long_name + "\n");
  EXPECT_EQ(got, (std::vector<std::string>{std::string(99, 'w'), std::string(21, 'w')}));
}

}  // namespace
