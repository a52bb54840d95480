/*
 * Models the mixer of one simulated sound card whose control values live in a text file, so
 * separate processes see the same card. card_controls gives the controls that the settings leave
 * in place, and a Control from it is what read_values and write_values work on. Both take the card
 * lock and load the whole state; a write also brings the values into range, replaces the state
 * file and adds a line to the journal. The test tone stands apart from this and is computed from
 * the frame number without any state.
 */
#include "card_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace sndsim {

namespace {

std::string env_or(const char* name, const char* def) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : def;
}

std::string state_path() { return sound_dir() + "/card0.state"; }
std::string journal_path() { return sound_dir() + "/card0.journal"; }

// Holds the card lock of the state file for a scope.
class CardLock {
 public:
  CardLock() {
    std::string dir = sound_dir();
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    // The lock has a file of its own because save_state replaces the state file by a rename; a
    // lock on the old file would not hold off a process that opens the new one. O_CLOEXEC keeps a
    // started program from inheriting the descriptor and with it the lock.
    fd_ = open((dir + "/card0.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~CardLock() {
    if (fd_ >= 0) close(fd_);
  }
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;

 private:
  int fd_ = -1;
};

// "NAME=V V ..." lines.
std::map<std::string, std::vector<long>> load_state() {
  std::map<std::string, std::vector<long>> state;
  std::ifstream in(state_path());
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.rfind('=');
    if (eq == std::string::npos) continue;
    std::istringstream vs(line.substr(eq + 1));
    std::vector<long> v;
    long x;
    while (vs >> x) v.push_back(x);
    state[line.substr(0, eq)] = v;
  }
  return state;
}

void save_state(const std::map<std::string, std::vector<long>>& state) {
  std::string tmp = state_path() + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& kv : state) {
      out << kv.first << "=";
      for (size_t i = 0; i < kv.second.size(); ++i) out << (i ? " " : "") << kv.second[i];
      out << "\n";
    }
  }
  // The stream was closed by the end of its block, so the text is written out before the rename
  // puts it in place in one step. An interruption leaves the old file or the new one, not half of
  // one.
  rename(tmp.c_str(), state_path().c_str());
}

void append_journal(const std::string& line) {
  int fd = open(journal_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string rec = line + "\n";
  ssize_t w = write(fd, rec.data(), rec.size());
  (void)w;
  close(fd);
}

Control integer(const std::string& name, unsigned count) { return {name, CtlType::kInt, count, 0, 127, {}}; }
Control boolean(const std::string& name, unsigned count = 1) { return {name, CtlType::kBool, count, 0, 1, {}}; }
Control enumerated(const std::string& name, std::vector<std::string> items) {
  // Brace initialisers run from left to right, so the size is taken before items is moved away.
  // Five items give the range 0 to 4.
  return {name, CtlType::kEnum, 1, 0, static_cast<long>(items.size()) - 1, std::move(items)};
}

std::vector<Control> all_controls() {
  const std::vector<std::string> dac_in = {"ZERO", "I2SL", "I2SR", "PCML", "PCMR"};
  const std::vector<std::string> digital_out = {"ZERO", "ADC1", "ADC2", "PDML", "PDMR"};
  std::vector<Control> c = {
      enumerated("DACR Input", dac_in),
      enumerated("DACL Input", dac_in),
      boolean("Stereo DAC Mute", 2),
      enumerated("Mono DAC input", dac_in),
      boolean("Mono DAC Mute"),
      enumerated("I2sL Out", digital_out),
      enumerated("I2sR Out", digital_out),
      enumerated("PcmL Out", digital_out),
      enumerated("PcmR Out", digital_out),
      integer("Speaker Volume", 2),
      integer("Headphone Volume", 2),
      integer("Receiver Volume", 2),
      integer("Line Volume", 2),
      integer("Mono DAC Gain", 1),
      integer("Stereo DAC Gain", 2),
      integer("ADC1 Gain", 1),
      integer("ADC2 Gain", 1),
      integer("MIC1 Volume", 1),
      integer("MIC2 Volume", 1),
      boolean("MIC1 Boost"),
      boolean("MIC2 Boost"),
      boolean("MIC1-HS Switch"),
      boolean("MIC2-HS Switch"),
      boolean("Adc1 Mixer Mic1 Input Switch"),
      boolean("Adc2 Mixer Mic2 Input Switch"),
      boolean("Rec Mixer Mono Voice Switch"),
      boolean("Rec Mixer Side Tone Switch"),
      boolean("Pcm To Codec"),
      integer("sideTn Volume", 1),
      enumerated("sideTn mux", {"ZERO", "MIC1PGA", "MIC2PGA"}),
      enumerated("mic1Pga mux", {"ZERO", "MIC1", "HPMIC"}),
      enumerated("mic2Pga mux", {"ZERO", "MIC2"}),
  };
  for (const char* sw : {"Aux Mixer Right Playback Switch", "Aux Mixer Left Playback Switch",
                         "Hpl Mixer Left Playback Switch", "Hpr Mixer Right Playback Switch",
                         "Rec Mixer Right Playback Switch", "Rec Mixer Left Playback Switch",
                         "Aux Mixer Mono Voice Switch", "Hpl Mixer Mono Voice Switch",
                         "Hpr Mixer Mono Voice Switch", "Aux Mixer Right Line Switch",
                         "Aux Mixer Left Line Switch", "Hpl Mixer Left Line Switch",
                         "Hpr Mixer Right Line Switch", "Hpr Mixer Side Tone Switch",
                         "Hpl Mixer Side Tone Switch"})
    c.push_back(boolean(sw));
  return c;
}

}  // namespace

std::string sound_dir() { return env_or("BOARD_SOUND_DIR", "/data/board/sound"); }
std::string settings_path() { return env_or("BOARD_SOUND_CONF", "/data/board/sound.conf"); }

Settings load_settings() {
  Settings s;
  std::ifstream in(settings_path());
  std::string line;
  while (std::getline(in, line)) {
    // The first blank ends the key, so a value may hold blanks itself: "without Mono DAC Gain"
    // removes that control. Repeated without lines add up; for the other keys the last line wins.
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "without") s.without.push_back(value);
    else if (key == "capture_file") s.capture_file = value;
    else if (key == "capture_error") s.capture_error = value == "1";
    else if (key == "capture_delay_ms") s.capture_delay_ms = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
    else if (key == "playback_stuck") s.playback_stuck = value == "1";
  }
  return s;
}

std::vector<Control> card_controls() {
  Settings s = load_settings();
  std::vector<Control> out;
  for (auto& c : all_controls()) {
    bool gone = false;
    for (const auto& w : s.without) gone = gone || w == c.name;
    if (!gone) out.push_back(std::move(c));
  }
  return out;
}

std::vector<long> read_values(const Control& c) {
  CardLock lock;
  auto state = load_state();
  std::vector<long> v = state[c.name];
  // A control that has not been written yet has no entry and reads as zeros, one per channel.
  v.resize(c.count, 0);
  return v;
}

void write_values(const Control& c, const std::vector<long>& values) {
  CardLock lock;
  auto state = load_state();
  std::vector<long> v = values;
  // Channels that the caller leaves out become 0 and do not keep their old value, so both sides of
  // a volume have to be passed.
  v.resize(c.count, 0);
  // A volume of 200 becomes 127 and -5 becomes 0. For an enumerated control this also keeps the
  // index within items, which the journal line below relies on.
  for (long& x : v) x = x < c.min ? c.min : x > c.max ? c.max : x;
  state[c.name] = v;
  save_state(state);
  std::string line = c.name + "=";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) line += " ";
    line += c.type == CtlType::kEnum ? c.items[static_cast<size_t>(v[i])] : std::to_string(v[i]);
  }
  // Written with the lock still held, so the journal has the writes in the order in which they
  // reached the state.
  append_journal(line);
}

bool is_common_field(const char* id) {
  for (const char* f : {"comment", "type", "hint", "card"})
    if (std::string(f) == id) return true;
  return false;
}

int16_t tone_sample(unsigned long long frame) {
  // A rising ramp that repeats after 400 frames: frame 0 gives -16000, 200 gives 0 and 399 gives
  // 15920, which fits 16 bits.
  return static_cast<int16_t>(static_cast<int>(frame % 400) * 80 - 16000);
}

}  // namespace sndsim
