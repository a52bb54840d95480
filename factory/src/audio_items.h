// The audio items: speaker and receiver playback, microphone record-and-play loops, codec
// loops with the headset checks, the codec-command loopbacks, the wave list, and the
// built-in tone that the real-time clock item plays. Sound goes through the production-test
// audio module, bound by name at start-up.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "item_parsers.h"

struct AudioPaths {
  std::string module_dir = "/system/lib/hw/";
  std::string testsong = "/data/etc/testsong.pcm";
  std::string ringtone = "/data/etc/ringtone.pcm";
  std::string h2w = "/sys/class/switch/h2w/state";
  std::string accdet = "/dev/accdet";
  std::string wave_ini = "/sdcard/factory.ini";
  std::string wave_ini_system = "/system/etc/factory.ini";
};
AudioPaths& audio_paths();

int audio_init();

// Binds the module's six functions from the module folder.
void audio_bind_module();
// 0 when all six functions are bound (then cached), 1 otherwise (binding again first).
int audio_module_check();
// Forgets the bound functions (tests bind from another folder).
void audio_unbind_module();

// The headset output of the FM radio through the audio module (1 on, 0 off); nothing when
// the module is not ready.
void audio_fm_hp_enable(int on);

// 1 headset with microphone, 2 headphones, 0 none; -1 no state file, -2 unreadable.
int headset_state();
// Starts the accessory detector; -1 when it cannot be opened.
int accdet_start();

// The built-in tone: (1, 1) plays it whole on the speaker; (0, 0) does nothing. 1.
int audio_builtin_tone(int play, int on);
// The tone's bytes (209230 of 16-bit PCM).
const std::vector<unsigned char>& builtin_tone();

// The headset flags (seen by tests): ready for the pass key, headset key seen.
int audio_headset_ready();
int audio_headset_key_seen();

