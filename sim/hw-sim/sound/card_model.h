// The simulated sound card shared by the board's processes: its controls (names, types,
// values), the values kept in a board file under a lock so every process sees the same,
// the journal of writes, and the card's settings from /data/board/sound.conf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sndsim {

enum class CtlType { kInt, kBool, kEnum };

struct Control {
  std::string name;
  CtlType type;
  unsigned count;                  // values (channels)
  long min, max;                   // integers
  std::vector<std::string> items;  // enumerations
};

// Settings of the card, read from the settings file at each use:
//   without NAME             the card lacks that control
//   capture_file PATH        capture serves this raw file (looped) instead of the tone
//   capture_error 1          every capture transfer fails with EIO
//   capture_delay_ms N       each capture transfer takes N ms longer
//   playback_stuck 1         the playback queue does not drain
struct Settings {
  std::vector<std::string> without;
  std::string capture_file;
  bool capture_error = false;
  unsigned capture_delay_ms = 0;
  bool playback_stuck = false;
};

std::string sound_dir();      // /data/board/sound (BOARD_SOUND_DIR overrides)
std::string settings_path();  // /data/board/sound.conf (BOARD_SOUND_CONF overrides)
Settings load_settings();

// The controls card 0 offers, with the settings' "without" lines applied.
std::vector<Control> card_controls();

// Values of one control, all channels (enumerations: item indexes).
std::vector<long> read_values(const Control& c);
// Stores them under the card lock and journals "NAME=V V" (enumerations by item text).
void write_values(const Control& c, const std::vector<long>& values);

// Fields of a plug-in's configuration that every plug-in of the card takes and ignores.
bool is_common_field(const char* id);

// Sample value of the capture tone at an absolute frame (a sawtooth, equal on every channel).
int16_t tone_sample(unsigned long long frame);

}  // namespace sndsim
