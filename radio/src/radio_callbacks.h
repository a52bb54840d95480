// Radio callback table of radiowatch: status LEDs from radio events, the modem reset after an
// exception report, and the factory reset of a long recovery-key press.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "radiolink/at_channel.h"
#include "radiolink/radiolink_events.h"

namespace radio {

constexpr const char kTag[] = "RadioWatch";
constexpr const char kRadioChannel[] = "/dev/TTYTAV19";
constexpr const char kResetChannel[] = "/dev/TTYTAV21";
constexpr const char kRecoveryKey[] = "/sys/devices/recovery.8/kt2200_recovery_state";
constexpr const char kLed1[] = "/sys/devices/a0590000.kt3150_led_gpio/kt3150_led";
constexpr const char kLed2[] = "/sys/devices/a0590000.kt3150_led_gpio/kt3150_led2";
constexpr const char kLed3[] = "/sys/devices/a0590000.kt3150_led_gpio/kt3150_led3";
constexpr const char kRecoveryFile[] = "/data/recovery_Initialization_option.ini";
constexpr const char kWebuiFile[] = "/data/etc/webui_user.txt";
// The default web-interface credential: one line "user password" (8 characters each). A
// per-device setting under /fxt replaces the image's default when present.
constexpr const char kWebuiDefault[] = "/system/etc/webui_default_user.txt";
constexpr const char kWebuiDevice[] = "/fxt/webui_default_user.txt";

// The table registered with the radio-control library.
radiolink_callbacks* callback_table();

// LED change of an access-state report: 1 on, 0 off, -1 unchanged.
struct LedPair {
  int led1;
  int led3;
};
LedPair access_state_leds(int state, int device_type);

// Recovery key state (0 released, 1 pressed) and the time of its last change (monotonic
// milliseconds), shared between the uevent loop and the factory-reset check.
extern std::atomic<int> g_key_state;
extern std::atomic<int64_t> g_key_time_ms;
int64_t monotonic_ms();

// Runs the factory reset when the key is still pressed more than 4 s (scaled) after the press.
void factory_reset_check();
// Runs factory_reset_check on the timer thread 5 s (scaled) from now; a later call re-arms it.
void schedule_factory_reset_check();
// Writes the web-interface credential file and applies the recovery property file.
void recovery_Initialization();

// Splits "key=value..." at the first '='; the value keeps everything after it, a line feed
// included. False (nothing stored) without '=' or when key or value is longer than 127.
bool split_property_line(const char* line, char* key, size_t key_cap, char* value,
                         size_t value_cap);
// Reads the recovery property file from its start: unless the first line holds "[property]"
// nothing; then each line up to "[property_end]" or the end: apply(key, value, line, ctx) for
// a good line, apply(nullptr, nullptr, line, ctx) for one that is skipped (no '=', a key or
// value over 127 characters, or a line over 255).
using RecoveryApply = void (*)(const char* key, const char* value, const char* line, void* ctx);
void read_recovery_properties(FILE* f, RecoveryApply apply, void* ctx);
// Checks a default credential line "user password": both 8 characters of lower-case letters
// followed by digits. Fills user and pass (9 bytes each) when it holds.
bool parse_webui_default(const char* text, char* user, char* pass);

// Switches an LED file to 1 or 0.
void set_led(const char* path, int on);

}  // namespace radio
