// The production-test audio module: codec loop-back tests, a capture and a playback path
// and the FM-to-headphone route, driving card 0's mixer and PCM devices directly.
//
// State is per process. The device record (mixer and control handles) lives from its first
// use to the next close; the input and output records, the saved microphone volumes and the
// PCM loop live in the module. Lock order: input or output lock, then the device lock.
#include "audio_hw_fxt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <android/log.h>
#include <tinyalsa/asoundlib.h>


// Sets codec mixer controls found by name and moves sound through one capture and one playback
// PCM, either for a caller or in a thread that copies capture to playback. The shared device
// record is opened on demand under the device lock; in_read and out_write_deep_buffer then open
// their stream on first use and keep it until the matching standby. Loop types 4 to 9 only write
// controls and return, while 10 and 11 start the copying thread and park the caller. A standby or
// the end of a test closes the record, so g_adev must be checked again after the lock was
// released.
#define LOG_TAG "FTM"
#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace {

constexpr unsigned kCard = 0;
constexpr unsigned kDeviceMm = 0;
constexpr unsigned kDeviceVoice = 3;
// With the 32512-frame buffer configured below, this keeps 2944 frames free, so a loop block of
// 1056 frames fits. At 44100 Hz the threshold is about 670 ms of sound.
constexpr unsigned kFillThreshold = 29568;  // frames queued before playback waits
// The negated EINVAL. A missing control thus looks like any other negative result, and callers
// need only test for r < 0.
constexpr int kInvalid = -22;

// A single period of 32512 frames, about 737 ms, is the whole queue. Playback starts at 2112
// queued frames, which is two loop blocks of 4224 bytes (1056 stereo 16-bit frames each).
pcm_config pcm_config_mm = {2, 44100, 32512, 1, PCM_FORMAT_S16_LE, 2112, 0, 0, 0, 14784};
pcm_config pcm_config_mm_ul = {2, 44100, 1080, 2, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};
// Voice is mono at 8000 Hz: one period of 320 frames lasts 40 ms, and the four together 160 ms.
pcm_config pcm_config_vx_dl = {1, 8000, 320, 4, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};
pcm_config pcm_config_vx_ul = {1, 8000, 320, 4, PCM_FORMAT_S16_LE, 0, 0, 0, 0, 0};

// One switch of a route table; a null name ends the table. A non-null text makes
// set_route_by_array write an enum, but the tables below leave it null and go by value.
struct route_ctl {
  const char* name;
  int value;
  const char* text;
};

const route_ctl spk_mm_output[] = {{"Aux Mixer Right Playback Switch", 1, nullptr},
                                   {"Aux Mixer Left Playback Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl hp_mm_output[] = {{"Hpl Mixer Left Playback Switch", 1, nullptr},
                                  {"Hpr Mixer Right Playback Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl rec_mm_output[] = {{"Rec Mixer Right Playback Switch", 1, nullptr},
                                   {"Rec Mixer Left Playback Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl spk_vx_output[] = {{"Aux Mixer Mono Voice Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl hp_vx_output[] = {{"Hpl Mixer Mono Voice Switch", 1, nullptr},
                                  {"Hpr Mixer Mono Voice Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl hp_fm_output[] = {{"Hpl Mixer Left Line Switch", 1, nullptr},
                                  {"Hpr Mixer Right Line Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl hp_miclp_output[] = {{"Hpr Mixer Side Tone Switch", 1, nullptr},
                                     {"Hpl Mixer Side Tone Switch", 1, nullptr}, {nullptr, 0, nullptr}};
const route_ctl hpmic_hp_output[] = {{"Hpr Mixer Side Tone Switch", 1, nullptr},
                                     {"Hpl Mixer Side Tone Switch", 1, nullptr}, {nullptr, 0, nullptr}};

// The handles belong to the mixer and die with mixer_close, so record and mixer are opened and
// closed as a unit. The flags start from their defaults at each open, so voice must be set again
// after a close.
struct audio_device {
  struct mixer* mixer = nullptr;
  struct mixer_ctl* dacr_input = nullptr;
  struct mixer_ctl* dacl_input = nullptr;
  struct mixer_ctl* stereo_dac_mute = nullptr;
  struct mixer_ctl* mono_dac_input = nullptr;
  struct mixer_ctl* mono_dac_mute = nullptr;
  struct mixer_ctl* i2sl_out = nullptr;
  struct mixer_ctl* i2sr_out = nullptr;
  struct mixer_ctl* pcml_out = nullptr;
  struct mixer_ctl* pcmr_out = nullptr;
  struct mixer_ctl* speaker_volume = nullptr;
  struct mixer_ctl* headphone_volume = nullptr;
  struct mixer_ctl* receiver_volume = nullptr;
  struct mixer_ctl* line_volume = nullptr;
  struct mixer_ctl* mono_dac_gain = nullptr;
  struct mixer_ctl* stereo_dac_gain = nullptr;
  struct mixer_ctl* adc1_gain = nullptr;
  struct mixer_ctl* adc2_gain = nullptr;
  struct mixer_ctl* mic1_volume = nullptr;
  struct mixer_ctl* mic2_volume = nullptr;
  struct mixer_ctl* mic1_boost = nullptr;
  struct mixer_ctl* mic2_boost = nullptr;
  struct mixer_ctl* mic1_hs_switch = nullptr;
  struct mixer_ctl* mic2_hs_switch = nullptr;
  struct mixer_ctl* adc1_mic1_switch = nullptr;
  struct mixer_ctl* adc2_mic2_switch = nullptr;
  struct mixer_ctl* rec_mono_voice_switch = nullptr;
  struct mixer_ctl* rec_side_tone_switch = nullptr;
  struct mixer_ctl* pcm_to_codec = nullptr;
  struct mixer_ctl* sidetn_volume = nullptr;
  struct mixer_ctl* sidetn_mux = nullptr;
  struct mixer_ctl* mic1pga_mux = nullptr;
  struct mixer_ctl* mic2pga_mux = nullptr;
  int in_flags = 0;
  int out_flags = 0;
  bool voice = false;
  bool mute = false;  // capture gives silence; never set here
};

// While standby is true, pcm is null and the next in_read tries to open it; false means a ready
// pcm owned by this record. The lock is held through the read itself, so a standby waits for a
// block in progress.
struct stream_in {
  std::mutex lock;
  pcm_config config{};
  struct pcm* pcm = nullptr;
  bool standby = true;
};

struct stream_out {
  std::mutex lock;
  pcm_config config{};
  struct pcm* pcm = nullptr;
  bool standby = true;
  unsigned fill_threshold = kFillThreshold;
};

// The device lock guards the device record, the record flags and route changes.
std::recursive_mutex g_dev_lock;
audio_device* g_adev = nullptr;  // the record while open
stream_in g_in;
stream_out g_out;
// True before the first read and again after an input standby. It lets do_input_standby return at
// once when there is nothing to close, and tells in_read to reset the record.
bool g_first_start_recd = true;  // input record still to be created
bool g_first_start_play = true;  // output record still to be created

// Saved microphone volumes, kept across closes of the device within this process.
int g_saved_mic1 = 0;
int g_saved_mic2 = 0;

// The PCM loop of types 10 and 11.
std::mutex g_loop_lock;
pthread_t g_loop_thread;
std::atomic<bool> g_loop_stop{false};
bool g_loop_running = false;
// Plain variables are enough here: start_loop writes them before pthread_create, which makes them
// visible to the new thread, and refuses to change them while a loop runs. The stop flag is atomic
// because it is polled meanwhile.
int g_loop_in_flags = 0, g_loop_out_flags = 0, g_loop_mode = 0;

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds and nanoseconds both become milliseconds: 12 s and 345678901 ns give 12345. The
  // monotonic clock ignores changes of the wall time.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int set_value(struct mixer_ctl* ctl, unsigned id, int value) {
  return ctl == nullptr ? kInvalid : mixer_ctl_set_value(ctl, id, value);
}

// Writes values 0 and 1 of a control. If the first write fails the second is not tried, and its
// error is the result.
int set_both(struct mixer_ctl* ctl, int value) {
  int r = set_value(ctl, 0, value);
  return r < 0 ? r : set_value(ctl, 1, value);
}

int set_enum(struct mixer_ctl* ctl, const char* text) {
  return ctl == nullptr ? kInvalid : mixer_ctl_set_enum_by_string(ctl, text);
}

// Reads value 0 only, which matches the loop tests, as they write back only value 0. A missing
// control reads as 0.
int get_value(struct mixer_ctl* ctl) { return ctl == nullptr ? 0 : mixer_ctl_get_value(ctl, 0); }

// Applies a route: every value of each switch on (1 or its text) or off (0 or "ZERO").
int set_route_by_array(struct mixer* mixer, const route_ctl* route, bool enable) {
  int r = 0;
  for (const route_ctl* rc = route; rc->name != nullptr; ++rc) {
    struct mixer_ctl* ctl = mixer_get_ctl_by_name(mixer, rc->name);
    // A missing control or a failed write ends the walk at once. Switches already written keep
    // their new state; nothing is rolled back.
    if (ctl == nullptr) return kInvalid;
    if (rc->text != nullptr) {
      r = mixer_ctl_set_enum_by_string(ctl, enable ? rc->text : "ZERO");
    } else {
      unsigned n = mixer_ctl_get_num_values(ctl);
      for (unsigned i = 0; i < n; ++i) {
        r = mixer_ctl_set_value(ctl, i, enable ? rc->value : 0);
        if (r < 0) return r;
      }
    }
    if (r < 0) return r;
  }
  return r;
}

void close_device_locked() {
  if (g_adev == nullptr) return;
  mixer_close(g_adev->mixer);
  delete g_adev;
  g_adev = nullptr;
}

// Opens the device record with the mixer of card 0 and every control handle. 0 or -22.
int open_device_locked() {
  if (g_adev != nullptr) return 0;
  audio_device* a = new audio_device();
  a->mixer = mixer_open(kCard);
  if (a->mixer == nullptr) {
    ALOGE("Unable to open the mixer, aborting.");
    delete a;
    return kInvalid;
  }
  struct mixer* m = a->mixer;
  // Pairs the address of a handle in the new record with its control name, so that one loop can
  // both fill the record and check it.
  struct Lookup {
    struct mixer_ctl** slot;
    const char* name;
  };
  const Lookup lookups[] = {
      {&a->dacr_input, "DACR Input"}, {&a->dacl_input, "DACL Input"},
      {&a->stereo_dac_mute, "Stereo DAC Mute"}, {&a->mono_dac_input, "Mono DAC input"},
      {&a->mono_dac_mute, "Mono DAC Mute"}, {&a->i2sl_out, "I2sL Out"}, {&a->i2sr_out, "I2sR Out"},
      {&a->pcml_out, "PcmL Out"}, {&a->pcmr_out, "PcmR Out"}, {&a->speaker_volume, "Speaker Volume"},
      {&a->headphone_volume, "Headphone Volume"}, {&a->receiver_volume, "Receiver Volume"},
      {&a->line_volume, "Line Volume"}, {&a->mono_dac_gain, "Mono DAC Gain"},
      {&a->stereo_dac_gain, "Stereo DAC Gain"}, {&a->adc1_gain, "ADC1 Gain"}, {&a->adc2_gain, "ADC2 Gain"},
      {&a->mic1_volume, "MIC1 Volume"}, {&a->mic2_volume, "MIC2 Volume"}, {&a->mic1_boost, "MIC1 Boost"},
      {&a->mic2_boost, "MIC2 Boost"}, {&a->mic1_hs_switch, "MIC1-HS Switch"},
      {&a->mic2_hs_switch, "MIC2-HS Switch"}, {&a->adc1_mic1_switch, "Adc1 Mixer Mic1 Input Switch"},
      {&a->adc2_mic2_switch, "Adc2 Mixer Mic2 Input Switch"},
      {&a->rec_mono_voice_switch, "Rec Mixer Mono Voice Switch"},
      {&a->rec_side_tone_switch, "Rec Mixer Side Tone Switch"}, {&a->pcm_to_codec, "Pcm To Codec"},
      {&a->sidetn_volume, "sideTn Volume"}, {&a->sidetn_mux, "sideTn mux"},
      {&a->mic1pga_mux, "mic1Pga mux"}, {&a->mic2pga_mux, "mic2Pga mux"},
  };
  bool all = true;
  for (const Lookup& l : lookups) {
    *l.slot = mixer_get_ctl_by_name(m, l.name);
    // A card without the boost controls still opens. Their handles stay null and set_value answers
    // -22 for them, which reaches the caller in loop types 4, 5, 6 and 8; types 7 and 9 write no
    // boost.
    bool optional = l.slot == &a->mic1_boost || l.slot == &a->mic2_boost;
    if (*l.slot == nullptr && !optional) all = false;
  }
  if (!all) {
    mixer_close(m);
    delete a;
    ALOGE("Unable to locate all mixer controls, aborting.");
    return kInvalid;
  }
  // Published only once complete, so a non-null g_adev stands for an open mixer with its required
  // controls. The failures above leave it null, and the next caller tries again.
  g_adev = a;
  return 0;
}

bool device_usable_locked() { return open_device_locked() == 0; }

// Control writes of a standby: through the open device, or through a mixer opened for them
// when the device is already gone.
template <class Fn>
void with_mixer_locked(Fn fn) {
  if (g_adev != nullptr) {
    fn(g_adev->mixer);
    return;
  }
  // This mixer is not stored in g_adev, so fn has no saved handles and must look its controls up
  // by name. If it cannot be opened, the writes are skipped.
  struct mixer* m = mixer_open(kCard);
  if (m == nullptr) return;
  fn(m);
  mixer_close(m);
}

// ---- Capture and playback ----------------------------------------------------------------

void open_input_locked(int input_flags) {
  audio_device* a = g_adev;
  unsigned device = kDeviceMm;
  pcm_config* config = &pcm_config_mm_ul;
  if ((input_flags & 2) && a->voice) {
    device = kDeviceVoice;
    config = &pcm_config_vx_ul;
    set_enum(a->pcml_out, "ADC2");
    set_value(a->pcm_to_codec, 0, 1);
  } else if (input_flags & 2) {
    set_enum(a->i2sl_out, "ADC2");
    set_enum(a->i2sr_out, "ADC2");
  } else {
    set_enum(a->i2sl_out, "ADC1");
    set_enum(a->i2sr_out, "ADC1");
  }
  g_in.config = *config;
  g_in.pcm = pcm_open(kCard, device, PCM_IN, config);
  // pcm_open hands back a handle even when it fails, so readiness is tested instead of null.
  // Clearing the pointer makes in_read give silence.
  if (!pcm_is_ready(g_in.pcm)) {
    ALOGE("cannot open pcm_in driver: %s", pcm_get_error(g_in.pcm));
    pcm_close(g_in.pcm);
    g_in.pcm = nullptr;
    return;
  }
  a->in_flags = input_flags;
  set_value(a->adc1_mic1_switch, 0, (input_flags & 1) || (input_flags & 4) ? 1 : 0);
  set_value(a->mic1_hs_switch, 0, input_flags & 4);
  set_value(a->adc2_mic2_switch, 0, input_flags & 2);
  if (input_flags & 1) {
    set_value(a->mic1_volume, 0, 20);
    set_value(a->adc1_gain, 0, 103);
  } else if (input_flags & 2) {
    set_value(a->mic2_volume, 0, 18);
    set_value(a->adc2_gain, 0, 99);
  } else {
    // Flag 4 ends up here: the same microphone volume as flag 1, but an ADC1 gain of 119 instead
    // of 103.
    set_value(a->mic1_volume, 0, 20);
    set_value(a->adc1_gain, 0, 119);
  }
  g_in.standby = false;
}

// false when the playback PCM could not be opened.
bool open_output_locked(int output_flags) {
  audio_device* a = g_adev;
  if (a->voice) {
    g_out.config = pcm_config_vx_dl;
    g_out.pcm = pcm_open(kCard, kDeviceVoice, PCM_OUT | PCM_MMAP | PCM_NOIRQ, &pcm_config_vx_dl);
    set_enum(a->mono_dac_input, "PCML");
  } else {
    g_out.config = pcm_config_mm;
    g_out.pcm = pcm_open(kCard, kDeviceMm, PCM_OUT | PCM_MMAP | PCM_NOIRQ, &pcm_config_mm);
    set_enum(a->dacr_input, "I2SR");
    set_enum(a->dacl_input, "I2SL");
  }
  if (!pcm_is_ready(g_out.pcm)) {
    ALOGE("cannot open pcm_out driver: %s", pcm_get_error(g_out.pcm));
    pcm_close(g_out.pcm);
    g_out.pcm = nullptr;
    return false;
  }
  a->out_flags = output_flags;
  // Each route is written either on or off, so a previous target is switched off too. With flags 2
  // the speaker pair goes to 1 and the headphone and receiver pairs to 0; the mask 0xc takes 4 or
  // 8 as headphone.
  set_route_by_array(a->mixer, spk_mm_output, output_flags & 2);
  set_route_by_array(a->mixer, hp_mm_output, output_flags & 0xc);
  set_route_by_array(a->mixer, rec_mm_output, output_flags & 1);
  set_route_by_array(a->mixer, spk_vx_output, a->voice && (output_flags & 2));
  set_route_by_array(a->mixer, hp_vx_output, a->voice && (output_flags & 0xc));
  if (output_flags & 2) {
    set_value(a->speaker_volume, 0, 24);
    set_both(a->stereo_dac_gain, 92);
  } else if (output_flags & 1) {
    set_value(a->receiver_volume, 0, 31);
    set_both(a->stereo_dac_gain, 100);
  } else {
    set_both(a->headphone_volume, 25);
    set_both(a->stereo_dac_gain, 100);
  }
  // The mono DAC is unmuted only for voice. The stereo DAC is unmuted last, when routes and gains
  // are already set, and do_output_standby mutes it again.
  set_value(a->mono_dac_mute, 0, a->voice ? 0 : 1);
  set_both(a->stereo_dac_mute, 0);
  g_out.standby = false;
  return true;
}

// Waits until the kernel queue holds no more than the threshold. False when it did not
// drain within 1000 ms (the block is then dropped).
bool wait_for_queue(struct pcm* pcm, unsigned threshold) {
  // The size is in frames. The voice configuration asks for 4 * 320 = 1280, far below the usual
  // threshold of 29568, so in practice only the 44100 Hz stream waits here.
  unsigned buffer = pcm_get_buffer_size(pcm);
  uint64_t start = now_ms();
  for (;;) {
    unsigned avail = 0;
    timespec ts;
    if (pcm_get_htimestamp(pcm, &avail, &ts) != 0) return true;  // fill unknown: write at once
    unsigned fill = buffer > avail ? buffer - avail : 0;
    if (fill <= threshold) return true;
    uint64_t now = now_ms();
    // now < start is tested first because the unsigned difference would wrap. A gap of 9000 ms or
    // more restarts the timing; one above 1000 ms and below that counts as a queue that does not
    // drain.
    if (now < start || now - start >= 9000) {
      start = now;  // the clock jumped: time again
    } else if (now - start > 1000) {
      ALOGE("[out_write_deep_buffer]wait for kernel_frames consume timeout %lu!",
            static_cast<unsigned long>(now - start));
      return false;
    }
    // Sleeps about as long as the excess takes to play, but at least 5 ms. A full queue of 32512
    // frames is 2944 over, giving 61333 us; 30 frames over would give 625 us and is raised to
    // 5000.
    uint64_t us = static_cast<uint64_t>(fill - threshold) * 1000000 / 48000;
    usleep(static_cast<useconds_t>(us < 5000 ? 5000 : us));
  }
}

// ---- The PCM loop ------------------------------------------------------------------------

void* loop_thread(void*) {
  static char ring[16896];
  // Voice blocks of 704 bytes are 352 mono frames, 44 ms at 8000 Hz. The others are 1056 stereo
  // frames, about 24 ms at 44100 Hz.
  const size_t block = g_loop_mode == 2 ? 704 : 4224;
  size_t pos = 0;
  while (!g_loop_stop.load(std::memory_order_acquire)) {
    // The read has to come first: it sets the record's voice flag from the mode, and the first
    // write then picks its PCM device by that flag.
    in_read(ring + pos, block, g_loop_in_flags, g_loop_mode);
    out_write_deep_buffer(ring + pos, block, g_loop_out_flags);
    pos += block;
    // Wraps early enough that a block always fits. With 4224 bytes the offsets are 0, 4224 and
    // 8448; at 12672 the sum is 21120, over 16896, so pos returns to 0.
    if (pos + 2 * block > sizeof ring) pos = 0;
  }
  // The thread closes its own streams, so once end_loop has joined it neither PCM is in use by the
  // loop.
  do_input_standby();
  do_output_standby();
  return nullptr;
}

// Starts the loop: 0, or -1 when it runs already (nothing started then).
int start_loop(int in_flags, int out_flags, int mode) {
  std::lock_guard<std::mutex> lock(g_loop_lock);
  if (g_loop_running) return -1;
  // Cleared before the thread exists; a stop left over from the last end_loop would make the new
  // thread leave at once.
  g_loop_stop.store(false, std::memory_order_release);
  g_loop_in_flags = in_flags;
  g_loop_out_flags = out_flags;
  g_loop_mode = mode;
  // A loaded module keeps no initial-exec thread storage, so the run-time library stays out:
  // the thread is made here with the board's smallest stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  int err = pthread_create(&g_loop_thread, &attr, loop_thread, nullptr);
  pthread_attr_destroy(&attr);
  // g_loop_running is still false here, so a later end_loop does not join a thread that was never
  // made.
  if (err != 0) return -2;
  g_loop_running = true;
  return 0;
}

// Stops and joins the loop if one runs, then closes the device record; without a loop only the
// close has an effect. The loop lock is held across the join, which works because the loop thread
// never takes it.
int end_loop() {
  {
    std::lock_guard<std::mutex> lock(g_loop_lock);
    g_loop_stop.store(true, std::memory_order_release);
    if (g_loop_running) {
      pthread_join(g_loop_thread, nullptr);
      g_loop_running = false;
    }
  }
  // Taken only after the join. The thread needs the device lock for its last block and its
  // standbys, so holding it while joining would deadlock.
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  close_device_locked();
  return 0;
}

// The caller of a PCM loop's "on" stays here for the rest of the process's life.
[[noreturn]] void park_for_good() {
  // pause returns after a handled signal, hence the endless loop around it.
  for (;;) pause();
}

// Sends one register line in a single write. Failures, a short write included, are only logged,
// and the caller carries on.
void write_codec_reg(const char* line) {
  int fd = open("/sys/devices/platform/vexal_codec/kt5720_reg", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ALOGE("cannot open the codec register node: %s", strerror(errno));
    return;
  }
  size_t n = strlen(line);
  if (write(fd, line, n) != static_cast<ssize_t>(n)) ALOGE("codec register write failed: %s", strerror(errno));
  close(fd);
}

// ---- Loop tests on the mixer --------------------------------------------------------------

#define STEP(expr)          \
  do {                      \
    r = (expr);             \
    if (r < 0) return r;    \
  } while (0)

int close_test_locked() {
  close_device_locked();
  return 0;
}

// Needs g_adev open and the device lock held. An "on" picks a microphone through the side-tone
// mux, opens the output switch and sets levels, leaving the record open. The matching "off" closes
// the switch, restores the microphone volume, clears any boost it set and closes the record; mux
// choices and output volumes stay. STEP returns the first negative result, and writes made before
// it remain.
int mixer_loop_locked(int type, bool on) {
  audio_device* a = g_adev;
  int r = 0;
  switch (type) {
    case 4:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC1PGA"));
        STEP(set_enum(a->mic1pga_mux, "HPMIC"));
        STEP(set_value(a->rec_side_tone_switch, 0, 1));
        STEP(set_value(a->sidetn_volume, 0, 26));
        // Read before the next line raises the volume, or "off" would restore the test's own 30.
        // Types 4, 5, 7 and 9 share this slot, so finish one with its "off" before starting
        // another.
        g_saved_mic1 = get_value(a->mic1_volume);
        STEP(set_value(a->mic1_volume, 0, 30));
        STEP(set_value(a->receiver_volume, 0, 26));
        STEP(set_value(a->mic1_boost, 0, 1));
        return r;
      }
      STEP(set_value(a->rec_side_tone_switch, 0, 0));
      STEP(set_value(a->mic1_volume, 0, g_saved_mic1));
      STEP(set_value(a->mic1_boost, 0, 0));
      return close_test_locked();
    case 5:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC1PGA"));
        STEP(set_enum(a->mic1pga_mux, "MIC1"));
        STEP(set_route_by_array(a->mixer, hp_miclp_output, true));
        STEP(set_value(a->sidetn_volume, 0, 31));
        g_saved_mic1 = get_value(a->mic1_volume);
        STEP(set_value(a->mic1_volume, 0, 30));
        STEP(set_value(a->mic1_boost, 0, 1));
        STEP(set_both(a->headphone_volume, 25));
        return r;
      }
      STEP(set_route_by_array(a->mixer, hp_miclp_output, false));
      STEP(set_value(a->mic1_volume, 0, g_saved_mic1));
      STEP(set_value(a->mic1_boost, 0, 0));
      return close_test_locked();
    case 6:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC2PGA"));
        STEP(set_enum(a->mic2pga_mux, "MIC2"));
        STEP(set_route_by_array(a->mixer, hp_miclp_output, true));
        STEP(set_value(a->sidetn_volume, 0, 26));
        // Types 6 and 8 share this second slot, separate from the first microphone's, under the
        // same rule: save before raising.
        g_saved_mic2 = get_value(a->mic2_volume);
        STEP(set_value(a->mic2_volume, 0, 25));
        STEP(set_value(a->mic2_boost, 0, 1));
        STEP(set_both(a->headphone_volume, 30));
        return r;
      }
      STEP(set_route_by_array(a->mixer, hp_miclp_output, false));
      STEP(set_value(a->mic2_volume, 0, g_saved_mic2));
      STEP(set_value(a->mic2_boost, 0, 0));
      return close_test_locked();
    case 7:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC1PGA"));
        STEP(set_enum(a->mic1pga_mux, "MIC1"));
        STEP(set_value(a->rec_side_tone_switch, 0, 1));
        STEP(set_value(a->sidetn_volume, 0, 30));
        g_saved_mic1 = get_value(a->mic1_volume);
        STEP(set_value(a->mic1_volume, 0, 35));
        STEP(set_value(a->receiver_volume, 0, 28));
        return r;
      }
      STEP(set_value(a->rec_side_tone_switch, 0, 0));
      STEP(set_value(a->mic1_volume, 0, g_saved_mic1));
      return close_test_locked();
    // Takes the same microphone chain as type 6 but sends it to the receiver, so it uses the
    // receiver's side-tone switch and volume in place of the headphone pair.
    case 8:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC2PGA"));
        STEP(set_enum(a->mic2pga_mux, "MIC2"));
        STEP(set_value(a->rec_side_tone_switch, 0, 1));
        STEP(set_value(a->sidetn_volume, 0, 26));
        g_saved_mic2 = get_value(a->mic2_volume);
        STEP(set_value(a->mic2_volume, 0, 25));
        STEP(set_value(a->mic2_boost, 0, 1));
        STEP(set_value(a->receiver_volume, 0, 26));
        return r;
      }
      STEP(set_value(a->rec_side_tone_switch, 0, 0));
      STEP(set_value(a->mic2_volume, 0, g_saved_mic2));
      STEP(set_value(a->mic2_boost, 0, 0));
      return close_test_locked();
    // Has the same output as type 5, but listens to the HPMIC input and writes no boost, so its
    // "off" has none to clear.
    case 9:
      if (on) {
        STEP(set_enum(a->sidetn_mux, "MIC1PGA"));
        STEP(set_enum(a->mic1pga_mux, "HPMIC"));
        STEP(set_route_by_array(a->mixer, hpmic_hp_output, true));
        STEP(set_value(a->sidetn_volume, 0, 30));
        g_saved_mic1 = get_value(a->mic1_volume);
        STEP(set_value(a->mic1_volume, 0, 35));
        STEP(set_both(a->headphone_volume, 23));
        return r;
      }
      STEP(set_route_by_array(a->mixer, hpmic_hp_output, false));
      STEP(set_value(a->mic1_volume, 0, g_saved_mic1));
      return close_test_locked();
    default:
      return type - 4;
  }
}

#undef STEP

// Unloading the module (or the process ending) lets go of the mixer and PCM handles it still
// holds; the card's controls stay as they are. Nothing is touched while a PCM loop runs.
__attribute__((destructor)) void release_at_unload() {
  {
    std::lock_guard<std::mutex> lock(g_loop_lock);
    // The loop thread may be inside a PCM call with these handles, so closing them here would pull
    // them from under it.
    if (g_loop_running) return;
  }
  std::lock_guard<std::mutex> in_lock(g_in.lock);
  std::lock_guard<std::mutex> out_lock(g_out.lock);
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  if (g_in.pcm != nullptr) pcm_close(g_in.pcm);
  if (g_out.pcm != nullptr) pcm_close(g_out.pcm);
  g_in.pcm = nullptr;
  g_out.pcm = nullptr;
  close_device_locked();
}

}  // namespace

extern "C" {

// A type outside 4 to 11 returns type - 4, so 3 gives -1 and 12 gives 8. A result of 1 means the
// device could not be opened. For types 10 and 11 a successful "on" does not return, so "off" has
// to come from another thread of the same process.
int codec_loop_test(int type, int enable) {
  if (type < 4 || type > 11) return type - 4;
  if (type == 10 || type == 11) {
    if (!enable) {
      if (type == 10) {
        ALOGE("-hpmic_to_spk_loop_test-\n");
        g_loop_stop.store(true, std::memory_order_release);
      } else {
        g_loop_stop.store(true, std::memory_order_release);
        write_codec_reg("0xc3 0xdf\n");
      }
      return end_loop();
    }
    {
      // The inner scope releases the device lock before the loop starts. Kept until park_for_good,
      // it would block the loop thread forever.
      std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
      if (!device_usable_locked()) return 1;
    }
    if (type == 10) {
      ALOGE("-hpmic_to_spk_loop_test-\n");
      // With a loop already running this returns 0 without parking; the caller that started the
      // loop stays parked. The arguments are input flag 4, output flag 2 and mode 1, so voice is
      // off.
      if (start_loop(4, 2, 1) != 0) return 0;
    } else {
      ALOGD("-submic_to_hp_loop_test-\n");
      if (start_loop(2, 4, 2) != 0) return 0;
      // The loop thread opens its streams and writes its routes on its own. The pause gives it
      // time to do so before the two register lines follow.
      usleep(200 * 1000);
      write_codec_reg("0xc9 0x35\n");
      write_codec_reg("0xc3 0x63\n");
    }
    park_for_good();
  }
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  if (!device_usable_locked()) return 1;
  return mixer_loop_locked(type, enable != 0);
}

// Returns -1 only when the device cannot be opened at the start. Otherwise the result is the full
// byte count, with the buffer zeroed if the stream failed to open or read, so the count does not
// prove that sound was captured.
ssize_t in_read(void* buffer, size_t bytes, int input_flags, int mode) {
  {
    std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
    if (g_adev == nullptr && !device_usable_locked()) return -1;
    if (g_first_start_recd) {
      g_in.config = pcm_config_mm_ul;
      g_in.standby = true;
      g_first_start_recd = false;
    }
    g_adev->voice = mode == 2;
  }
  // Taken after the device lock above was released, since the order is stream lock first, then
  // device lock; nesting them the other way could deadlock with a standby.
  std::lock_guard<std::mutex> in_lock(g_in.lock);
  uint64_t a = now_ms(), b = a, c = a;
  bool was_standby = g_in.standby;
  if (g_in.standby) {
    std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
    // The record is checked again because another thread may have closed it between the two locked
    // sections.
    if (g_adev != nullptr || device_usable_locked()) open_input_locked(input_flags);
    b = now_ms();
  }
  int ret = -1;
  if (g_in.pcm != nullptr) ret = pcm_read(g_in.pcm, buffer, static_cast<unsigned>(bytes));
  c = now_ms();
  if (ret != 0) {
    ALOGV("in_read : silence because fail to read %d bytes!", static_cast<int>(bytes));
    memset(buffer, 0, bytes);
  } else {
    std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
    if (g_adev != nullptr && g_adev->mute) memset(buffer, 0, bytes);
  }
  uint64_t d = now_ms();
  // Logs only calls longer than 100 ms. The stamps part the time: a to b is the stream open (b
  // equals a without one), b to c the read, and c to d the silence or mute step.
  if (d - a > 100)
    ALOGE("in_read timeout, a %lu,b %lu,c %lu,d %lu,ret %d,instandby %ld\n", static_cast<unsigned long>(a),
          static_cast<unsigned long>(b), static_cast<unsigned long>(c), static_cast<unsigned long>(d), ret,
          static_cast<long>(was_standby));
  return static_cast<ssize_t>(bytes);
}

// Returns -1 only when the device cannot be opened at the start. If the stream does not open or
// the queue does not drain, the block is dropped and still reported as written, so callers go on
// with the next one.
ssize_t out_write_deep_buffer(const void* buffer, size_t bytes, int output_flags) {
  {
    std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
    if (g_adev == nullptr && !device_usable_locked()) return -1;
    if (g_first_start_play) {
      g_out.config = pcm_config_mm;
      g_out.standby = true;
      g_out.fill_threshold = kFillThreshold;
      g_first_start_play = false;
    }
  }
  std::lock_guard<std::mutex> out_lock(g_out.lock);
  if (g_out.standby) {
    std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
    if (g_adev == nullptr && !device_usable_locked()) return static_cast<ssize_t>(bytes);
    if (!open_output_locked(output_flags)) return static_cast<ssize_t>(bytes);
  }
  if (!wait_for_queue(g_out.pcm, g_out.fill_threshold)) return static_cast<ssize_t>(bytes);
  // Rounds an odd count down to whole 16-bit samples: 705 bytes are written as 704.
  pcm_mmap_write(g_out.pcm, buffer, static_cast<unsigned>(bytes & ~static_cast<size_t>(1)));
  return static_cast<ssize_t>(bytes);
}

int do_input_standby(void) {
  std::lock_guard<std::mutex> in_lock(g_in.lock);
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  if (g_first_start_recd || g_in.standby) return 0;
  pcm_close(g_in.pcm);
  g_in.pcm = nullptr;
  g_in.standby = true;
  if (g_adev != nullptr) g_adev->voice = false;
  with_mixer_locked([](struct mixer* m) {
    set_enum(mixer_get_ctl_by_name(m, "I2sL Out"), "PDML");
    set_enum(mixer_get_ctl_by_name(m, "I2sR Out"), "PDMR");
  });
  // The record goes even if playback is still running. The playback PCM lives in g_out and stays
  // open, and the next write opens a new record.
  close_device_locked();
  g_first_start_recd = true;
  return 0;
}

int do_output_standby(void) {
  std::lock_guard<std::mutex> out_lock(g_out.lock);
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  if (g_first_start_play || g_out.standby) return 0;
  g_first_start_play = true;
  // The DAC is muted and its inputs are set to ZERO while the PCM is still open; the close comes
  // after.
  with_mixer_locked([](struct mixer* m) {
    set_both(mixer_get_ctl_by_name(m, "Stereo DAC Mute"), 1);
    set_enum(mixer_get_ctl_by_name(m, "DACL Input"), "ZERO");
    set_enum(mixer_get_ctl_by_name(m, "DACR Input"), "ZERO");
  });
  pcm_close(g_out.pcm);
  g_out.pcm = nullptr;
  g_out.standby = true;
  close_device_locked();
  return 0;
}

// Switching on leaves the record open for later calls, and switching off closes it. Results of the
// control writes are dropped, and both volumes stay at 29 after the route is off.
void codec_fm_hp_enable(int on) {
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  if (!device_usable_locked()) return;
  audio_device* a = g_adev;
  if (on) {
    set_route_by_array(a->mixer, hp_fm_output, true);
    set_both(a->line_volume, 29);
    set_both(a->headphone_volume, 29);
    return;
  }
  set_route_by_array(a->mixer, hp_fm_output, false);
  close_device_locked();
}

int is_adev_or_adev_mixer_ctls_null(void) {
  std::lock_guard<std::recursive_mutex> dev(g_dev_lock);
  // An open record has every control but the two boosts (the open checks them).
  return g_adev == nullptr ? 1 : 0;
}

}  // extern "C"
