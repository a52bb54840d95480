// The production-test audio module loaded by path, as its callers load it, against the
// board's simulated card: the journal of control writes for every loop test, the card
// variants, capture and playback with the card's faults, standby, FM and the PCM loops.
#include "support/board_test.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyalsa/asoundlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_model.h"

using board_test::read_file;
using board_test::wait_for;
using board_test::write_file;

namespace {

const char kModule[] = "/system/lib/hw/audio.primary.kt7310.fxt.so";
const char kRegJournal[] = "/data/board/kt5720_reg";

struct Module {
  int (*codec_loop_test)(int, int);
  ssize_t (*in_read)(void*, size_t, int, int);
  ssize_t (*out_write_deep_buffer)(const void*, size_t, int);
  int (*do_input_standby)();
  int (*do_output_standby)();
  void (*codec_fm_hp_enable)(int);
  int (*is_adev_or_adev_mixer_ctls_null)();
};

template <class T>
void take(void* lib, const char* name, T* fn) {
  *fn = reinterpret_cast<T>(dlsym(lib, name));
  ASSERT_NE(*fn, nullptr) << name;
}

std::string journal_path() { return sndsim::sound_dir() + "/card0.journal"; }
std::string sink_path(int dev) { return sndsim::sound_dir() + "/card0.dev" + std::to_string(dev) + ".sink"; }

std::vector<std::string> journal() {
  std::vector<std::string> lines;
  std::istringstream in(read_file(journal_path()));
  std::string l;
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

void clear_journal() { write_file(journal_path(), ""); }

void card_settings(const std::string& text) { write_file(sndsim::settings_path(), text); }

// Sets a control through our own mixer handle (journalled too).
void preset(const char* name, int value) {
  struct mixer* m = mixer_open(0);
  ASSERT_NE(m, nullptr);
  struct mixer_ctl* c = mixer_get_ctl_by_name(m, name);
  ASSERT_NE(c, nullptr) << name;
  for (unsigned i = 0; i < mixer_ctl_get_num_values(c); ++i) ASSERT_EQ(mixer_ctl_set_value(c, i, value), 0);
  mixer_close(m);
}

// Frames of a sink, checked against the card's capture tone from frame 0 on.
size_t tone_frames_matching(const std::string& sink, unsigned channels) {
  const int16_t* s = reinterpret_cast<const int16_t*>(sink.data());
  size_t frames = sink.size() / (2 * channels);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c)
      if (s[f * channels + c] != sndsim::tone_sample(f)) return f;
  return frames;
}

class AudioModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mkdir("/data/board", 0755);
    card_settings("");
    lib_ = dlopen(kModule, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    take(lib_, "codec_loop_test", &m_.codec_loop_test);
    take(lib_, "in_read", &m_.in_read);
    take(lib_, "out_write_deep_buffer", &m_.out_write_deep_buffer);
    take(lib_, "do_input_standby", &m_.do_input_standby);
    take(lib_, "do_output_standby", &m_.do_output_standby);
    take(lib_, "codec_fm_hp_enable", &m_.codec_fm_hp_enable);
    take(lib_, "is_adev_or_adev_mixer_ctls_null", &m_.is_adev_or_adev_mixer_ctls_null);
    ASSERT_TRUE(wait_for([] { return access("/sys/devices/platform/vexal_codec/kt5720_reg", F_OK) == 0; }))
        << "hw-sim's codec register node did not appear";
  }
  void SetUp() override { card_settings(""); }

  static void* lib_;
  static Module m_;
};
void* AudioModule::lib_ = nullptr;
Module AudioModule::m_;

TEST_F(AudioModule, MixerLoopTestsJournalAndRestoreVolumes) {
  preset("MIC1 Volume", 11);
  preset("MIC2 Volume", 12);
  preset("Headphone Volume", 7);
  preset("Receiver Volume", 5);
  struct Case {
    int type;
    std::vector<std::string> on, off;
  };
  const std::vector<Case> cases = {
      {4,
       {"sideTn mux=MIC1PGA", "mic1Pga mux=HPMIC", "Rec Mixer Side Tone Switch=1", "sideTn Volume=26",
        "MIC1 Volume=30", "Receiver Volume=26 5", "MIC1 Boost=1"},
       {"Rec Mixer Side Tone Switch=0", "MIC1 Volume=11", "MIC1 Boost=0"}},
      {5,
       {"sideTn mux=MIC1PGA", "mic1Pga mux=MIC1", "Hpr Mixer Side Tone Switch=1", "Hpl Mixer Side Tone Switch=1",
        "sideTn Volume=31", "MIC1 Volume=30", "MIC1 Boost=1", "Headphone Volume=25 7", "Headphone Volume=25 25"},
       {"Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC1 Volume=11", "MIC1 Boost=0"}},
      {6,
       {"sideTn mux=MIC2PGA", "mic2Pga mux=MIC2", "Hpr Mixer Side Tone Switch=1", "Hpl Mixer Side Tone Switch=1",
        "sideTn Volume=26", "MIC2 Volume=25", "MIC2 Boost=1", "Headphone Volume=30 25", "Headphone Volume=30 30"},
       {"Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC2 Volume=12", "MIC2 Boost=0"}},
      {7,
       {"sideTn mux=MIC1PGA", "mic1Pga mux=MIC1", "Rec Mixer Side Tone Switch=1", "sideTn Volume=30",
        "MIC1 Volume=35", "Receiver Volume=28 5"},
       {"Rec Mixer Side Tone Switch=0", "MIC1 Volume=11"}},
      {8,
       {"sideTn mux=MIC2PGA", "mic2Pga mux=MIC2", "Rec Mixer Side Tone Switch=1", "sideTn Volume=26",
        "MIC2 Volume=25", "MIC2 Boost=1", "Receiver Volume=26 5"},
       {"Rec Mixer Side Tone Switch=0", "MIC2 Volume=12", "MIC2 Boost=0"}},
      {9,
       {"sideTn mux=MIC1PGA", "mic1Pga mux=HPMIC", "Hpr Mixer Side Tone Switch=1", "Hpl Mixer Side Tone Switch=1",
        "sideTn Volume=30", "MIC1 Volume=35", "Headphone Volume=23 30", "Headphone Volume=23 23"},
       {"Hpr Mixer Side Tone Switch=0", "Hpl Mixer Side Tone Switch=0", "MIC1 Volume=11"}},
  };
  for (const Case& c : cases) {
    clear_journal();
    EXPECT_EQ(m_.codec_loop_test(c.type, 1), 0) << c.type;
    EXPECT_EQ(journal(), c.on) << "on " << c.type;
    EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 0) << c.type;
    clear_journal();
    EXPECT_EQ(m_.codec_loop_test(c.type, 0), 0) << c.type;
    EXPECT_EQ(journal(), c.off) << "off " << c.type;
    // Off closes the device.
    EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 1) << c.type;
  }
  // Other types do nothing but answer type - 4.
  clear_journal();
  EXPECT_EQ(m_.codec_loop_test(3, 1), -1);
  EXPECT_EQ(m_.codec_loop_test(12, 0), 8);
  EXPECT_EQ(m_.codec_loop_test(-7, 1), -11);
  EXPECT_EQ(journal(), std::vector<std::string>{});
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 1);
}

TEST_F(AudioModule, CardVariants) {
  // The boosts are optional: the device opens, a test without them passes.
  card_settings("without MIC1 Boost\n");
  EXPECT_EQ(m_.codec_loop_test(7, 1), 0);
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 0);
  EXPECT_EQ(m_.codec_loop_test(7, 0), 0);
  // A test that writes the missing boost fails at that step.
  EXPECT_EQ(m_.codec_loop_test(4, 1), -22);
  EXPECT_EQ(m_.codec_loop_test(4, 0), -22);
  // A failed step leaves the device open; a test that ends cleanly closes it.
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 0);
  EXPECT_EQ(m_.codec_loop_test(7, 0), 0);
  // Without a required control nothing opens: every loop test answers 1, none writes.
  card_settings("without Line Volume\n");
  clear_journal();
  for (int type = 4; type <= 11; ++type) {
    EXPECT_EQ(m_.codec_loop_test(type, 1), 1) << type;
    if (type < 10) {
      EXPECT_EQ(m_.codec_loop_test(type, 0), 1) << type;
    }
  }
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 1);
  char buf[64];
  EXPECT_EQ(m_.in_read(buf, sizeof buf, 1, 1), -1);
  EXPECT_EQ(m_.out_write_deep_buffer(buf, sizeof buf, 2), -1);
  EXPECT_EQ(journal(), std::vector<std::string>{});
  card_settings("");
}

TEST_F(AudioModule, CaptureToneAndInjectedErrors) {
  std::vector<int16_t> buf(1056 * 2);
  // The headset microphone: its switch is a boolean and gets 1, not the flag bit.
  clear_journal();
  ASSERT_EQ(m_.in_read(buf.data(), buf.size() * 2, 4, 1), static_cast<ssize_t>(buf.size() * 2));
  EXPECT_EQ(journal(), (std::vector<std::string>{"I2sL Out=ADC1", "I2sR Out=ADC1", "Adc1 Mixer Mic1 Input Switch=1",
                                                 "MIC1-HS Switch=1", "Adc2 Mixer Mic2 Input Switch=0",
                                                 "MIC1 Volume=20", "ADC1 Gain=119"}));
  std::string got(reinterpret_cast<const char*>(buf.data()), buf.size() * 2);
  EXPECT_EQ(tone_frames_matching(got, 2), 1056u);
  // A failing card gives silence of the full size.
  card_settings("capture_error 1\n");
  std::fill(buf.begin(), buf.end(), 0x5555);
  ASSERT_EQ(m_.in_read(buf.data(), buf.size() * 2, 1, 1), static_cast<ssize_t>(buf.size() * 2));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
  // A slow card still delivers the tone, from where it left off.
  card_settings("capture_delay_ms 150\n");
  ASSERT_EQ(m_.in_read(buf.data(), 64, 1, 1), 64);
  card_settings("");
  clear_journal();
  EXPECT_EQ(m_.do_input_standby(), 0);
  EXPECT_EQ(m_.do_input_standby(), 0);
  EXPECT_EQ(journal(), (std::vector<std::string>{"I2sL Out=PDML", "I2sR Out=PDMR"}));
  // A capture file instead of the tone, from its start, taken when the stream opens again.
  std::string pattern;
  for (int i = 0; i < 3000; ++i) pattern += static_cast<char>(i * 7 + 3);
  write_file("/data/board/capture.raw", pattern);
  card_settings("capture_file /data/board/capture.raw\n");
  std::vector<char> raw(pattern.size() + 1000);
  ASSERT_EQ(m_.in_read(raw.data(), raw.size(), 2, 1), static_cast<ssize_t>(raw.size()));
  EXPECT_EQ(std::string(raw.data(), pattern.size()), pattern);
  EXPECT_EQ(std::string(raw.data() + pattern.size(), 1000), pattern.substr(0, 1000));
  card_settings("");
  EXPECT_EQ(m_.do_input_standby(), 0);
  std::string log = read_file("/dev/log/main");
  EXPECT_NE(log.find("in_read : silence because fail to read 4224 bytes!"), std::string::npos);
  EXPECT_NE(log.find("in_read timeout, a "), std::string::npos);
}

TEST_F(AudioModule, PlaybackQueueWaitAndStandby) {
  write_file(sink_path(0), "");
  std::vector<char> block(4224, 1);
  // Writes far faster than the card drains: each waits until the queue is back at the
  // threshold, so it never nears the full buffer.
  unsigned long long max_fill = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(m_.out_write_deep_buffer(block.data(), block.size(), 2), 4224);
    max_fill = std::max(max_fill, std::stoull("0" + read_file(sndsim::sound_dir() + "/card0.dev0.fill")));
  }
  EXPECT_GT(max_fill, 25000u);
  EXPECT_LE(max_fill, 29568u + 1056u);
  EXPECT_EQ(read_file(sink_path(0)).size(), 60u * 4224);
  // A stuck queue: once above the threshold the block is dropped after the time-out.
  card_settings("playback_stuck 1\n");
  size_t before = 0;
  for (int i = 0; i < 40; ++i) {
    before = read_file(sink_path(0)).size();
    m_.out_write_deep_buffer(block.data(), block.size(), 2);
    if (read_file(sink_path(0)).size() == before) break;
  }
  EXPECT_EQ(read_file(sink_path(0)).size(), before);
  EXPECT_NE(read_file("/dev/log/main").find("[out_write_deep_buffer]wait for kernel_frames consume timeout"),
            std::string::npos);
  card_settings("");
  clear_journal();
  EXPECT_EQ(m_.do_output_standby(), 0);
  EXPECT_EQ(m_.do_output_standby(), 0);
  EXPECT_EQ(journal(), (std::vector<std::string>{"Stereo DAC Mute=1 0", "Stereo DAC Mute=1 1", "DACL Input=ZERO",
                                                 "DACR Input=ZERO"}));
}

TEST_F(AudioModule, FmToHeadphone) {
  preset("Headphone Volume", 3);
  clear_journal();
  m_.codec_fm_hp_enable(1);
  EXPECT_EQ(journal(), (std::vector<std::string>{"Hpl Mixer Left Line Switch=1", "Hpr Mixer Right Line Switch=1",
                                                 "Line Volume=29 0", "Line Volume=29 29", "Headphone Volume=29 3",
                                                 "Headphone Volume=29 29"}));
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 0);
  clear_journal();
  m_.codec_fm_hp_enable(0);
  EXPECT_EQ(journal(), (std::vector<std::string>{"Hpl Mixer Left Line Switch=0", "Hpr Mixer Right Line Switch=0"}));
  EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 1);
}

TEST_F(AudioModule, PcmLoopsRunUntilOffFromAnotherThread) {
  struct Case {
    int type;
    int device;
    unsigned channels;
    size_t block;
  };
  // Repeated on and off of each loop; every "on" parks its thread for good.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : std::vector<Case>{{10, 0, 2, 4224}, {11, 3, 1, 704}}) {
      write_file(sink_path(c.device), "");
      write_file(kRegJournal, "");
      std::thread([&] { m_.codec_loop_test(c.type, 1); }).detach();
      ASSERT_TRUE(wait_for([&] { return read_file(sink_path(c.device)).size() >= 6 * c.block; })) << c.type;
      // A second "on" while the loop runs starts nothing and returns.
      EXPECT_EQ(m_.codec_loop_test(c.type, 1), 0);
      if (c.type == 11) {
        const std::string node = "/sys/devices/platform/vexal_codec/kt5720_reg ";
        EXPECT_TRUE(wait_for([&] { return read_file(kRegJournal) == node + "0xc9 0x35\n" + node + "0xc3 0x63\n"; }))
            << read_file(kRegJournal);
      }
      EXPECT_EQ(m_.codec_loop_test(c.type, 0), 0);
      // The loop thread is joined: the sink no longer grows.
      std::string sink = read_file(sink_path(c.device));
      EXPECT_EQ(sink.size() % c.block, 0u);
      EXPECT_EQ(tone_frames_matching(sink, c.channels), sink.size() / (2 * c.channels)) << c.type;
      EXPECT_EQ(m_.is_adev_or_adev_mixer_ctls_null(), 1);
      EXPECT_EQ(read_file(sink_path(c.device)).size(), sink.size());
      if (c.type == 11) {
        std::string reg = read_file(kRegJournal);
        EXPECT_EQ(reg.substr(reg.size() - 10), "0xc3 0xdf\n");
      }
    }
  }
}

}  // namespace
