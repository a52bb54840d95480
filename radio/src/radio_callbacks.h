// Radio callback table of radiowatch: status LEDs from radio events, the modem reset after an
// exception report, and the factory reset of a long recovery-key press.
#pragma once

#include <stddef.h>
#include <time.h>

#include <atomic>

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
// The default web-interface credential: one line "user password" (8 characters each).
constexpr const char kWebuiDefault[] = "/system/etc/webui_default_user.txt";

// The table registered with the radio-control library.
radiolink_callbacks* callback_table();

// LED change of an access-state report: 1 on, 0 off, -1 unchanged.
struct LedPair {
  int led1;
  int led3;
};
LedPair access_state_leds(int state, int device_type);

// Recovery key state (0 released, 1 pressed) and the time of its last change, shared between
// the uevent loop and the factory-reset check.
extern std::atomic<int> g_key_state;
extern std::atomic<time_t> g_key_time;

// Runs the factory reset when the key is still pressed more than 4 s after the press.
void factory_reset_check();
// Writes the web-interface credential file and applies the recovery property file.
void recovery_Initialization();

// Splits "key=value..." at the first '='; the value keeps everything after it, a line feed
// included. False (nothing stored) without '=' or when key or value is longer than 127.
bool split_property_line(const char* line, char* key, size_t key_cap, char* value,
                         size_t value_cap);
// Checks a default credential line "user password": both 8 characters of lower-case letters
// followed by digits. Fills user and pass (9 bytes each) when it holds.
bool parse_webui_default(const char* text, char* user, char* pass);

// Removes a file, or a folder with everything below it. 0 when done or absent, -1 otherwise.
int remove_dir_tree(const char* path);

// Switches an LED file to 1 or 0.
void set_led(const char* path, int on);

}  // namespace radio
