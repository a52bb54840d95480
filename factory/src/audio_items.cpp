/*
 * Builds and runs the factory audio tests. audio_init turns a table of ids into records, and the
 * registered callback audio_entry picks a routine by the record's kind. Most routines draw a
 * screen, start a worker thread, wait for the tester's verdict, then set the exit flag and join
 * the worker. Sound goes through six functions looked up by name in a shared library and held in a
 * mutex-guarded table. Routing and headset flags pass between routines and workers in file-wide
 * atomics, so the items must run one at a time, with routing set before a sound worker starts.
 */
#include "audio_items.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "board/board_rt.h"
#include "board/devctl.h"
#include "factory_main.h"
#include "ftm_log.h"
#include "item_screen.h"

namespace {

constexpr size_t kChunk = 4224;
constexpr size_t kVoiceChunk = 704;
// The ring holds 40 chunks of 4224 bytes or 240 voice chunks of 704 bytes, so either chunk size
// divides it evenly and no read or write straddles its end.
constexpr size_t kRing = 168960;
constexpr size_t kToneBytes = 209230;
const char kModuleName[] = "audio.primary.kt7310.fxt";
const char kIdleText[] = "按菜单键通过\n按返回键失败\n";

// ---- Module binding ------------------------------------------------------------------------

using LoopFn = int (*)(int, int);
using InReadFn = ssize_t (*)(void*, size_t, int, int);
using StandbyFn = int (*)();
using OutWriteFn = ssize_t (*)(const void*, size_t, int);
using FmFn = void (*)(int);

// The order is a contract: slot<Fn>(i) casts g_slots[i] to the type its caller names, so index 1
// must stay in_read, index 3 the writer and so on. Moving a name without changing the callers
// would call a function through the wrong signature.
const char* const kSymbols[6] = {"codec_loop_test", "in_read", "do_input_standby",
                                 "out_write_deep_buffer", "do_output_standby", "codec_fm_hp_enable"};
std::mutex g_module_mu;
void* g_slots[6] = {};
std::atomic<bool> g_module_ready{false};

// The first directory entry whose name contains kModuleName wins, in whatever order readdir gives
// them. A missing folder, library or symbol gives null and leaves the slot unbound. Each lookup
// scans and opens again; for a library already loaded, dlopen only raises its reference count.
void* bind_slot(const char* symbol) {
  const std::string& dir = audio_paths().module_dir;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) {
    FTM_LOG("load all dir opendir error\n");
    return nullptr;
  }
  std::string name;
  while (dirent* e = readdir(d.get())) {
    if (strstr(e->d_name, kModuleName) != nullptr) {
      name = e->d_name;
      break;
    }
  }
  if (name.empty()) return nullptr;
  // The folder and file name are joined without a separator, so module_dir has to end in a slash.
  FTM_LOG("%s found!\n", name.c_str());
  // The handle stays open for the program's life: the functions are used until the end.
  void* lib = dlopen((dir + name).c_str(), RTLD_NOW);
  if (lib == nullptr) {
    FTM_LOG("load module failed\n");
    return nullptr;
  }
  return dlsym(lib, symbol);
}

// Copies the pointer out under the lock, and the caller uses it after the lock is released, so a
// blocking audio write does not hold up other users of the table. An unbound slot gives null.
template <class Fn>
Fn slot(int i) {
  std::lock_guard<std::mutex> lock(g_module_mu);
  return reinterpret_cast<Fn>(g_slots[i]);
}

void out_write(const void* buf, size_t n, int output) {
  if (auto fn = slot<OutWriteFn>(3)) fn(buf, n, output);
}
void output_standby() {
  if (auto fn = slot<StandbyFn>(4)) fn();
}
void input_standby() {
  if (auto fn = slot<StandbyFn>(2)) fn();
}
void codec_loop(int type, int on) {
  if (auto fn = slot<LoopFn>(0)) fn(type, on);
}

// ---- Shared audio state --------------------------------------------------------------------

std::atomic<int> g_output{0};      // 0 idle, 1 receiver, 2 speaker
std::atomic<int> g_input{0};       // 0 idle, 1 main microphone, 2 second microphone
std::atomic<int> g_rec_mode{0};    // 0 idle, 1 normal, 2 voice frames
std::atomic<int> g_playing{0};
std::atomic<int> g_hs_key_required{0};
std::atomic<int> g_hs_ready{0};
// Set on a headset key and cleared by the headset thread when the headset is out, so a replugged
// headset needs a new key press.
std::atomic<int> g_hs_key_seen{0};

// ---- Items ---------------------------------------------------------------------------------

enum class Kind { Playback, RecordPlay, CodecLoop, HeadsetLoop, Command12, Command14, HeadsetSpeaker, WaveList };

struct AudioItem {
  ftm_item* self;
  Kind kind;
  int type;  // codec loop type; output / input for the others
  ItemScreen screen;
  ItemView* view = nullptr;
  text_t view_title{nullptr, kColorYellow};
  text_t view_text{nullptr, kColorYellow};
  ExitFlag exit;
  char text[1024];
  char key[100];
  int wave_params[2] = {2, 5000};
  bool on_view = false;  // the headset thread redraws the item view rather than the text view
};

ftm_item* g_record_24 = nullptr;

const item_t kVerdictItems[] = {{2, "Test Pass", 0}, {3, "Test Fail", 0}, {-1, nullptr, 0}};

void redraw(AudioItem* a) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  if (a->on_view && a->view != nullptr) a->view->redraw();
  else a->screen.redraw();
}

void set_text(AudioItem* a, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  snprintf(a->text, sizeof a->text, "%s", text);
}

// Fills a buffer from a descriptor; the bytes read.
size_t read_full(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  // A short read does not end the loop, only end of file or an error other than EINTR. A result
  // below n therefore means the file ran out or failed.
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Output 1 plays the ringtone, any other the test song. If the module or the file is missing the
// thread ends early, while the item goes on waiting for its verdict.
void* playback_thread(void* arg) {
  auto* a = static_cast<AudioItem*>(arg);
  FTM_LOG("[Audio] %s: Start\n", "Audio_Playabck_thread");
  if (audio_module_check() != 0) return nullptr;
  const int output = g_output.load();  // taken once, as the record-and-play worker does
  const std::string& path = output == 1 ? audio_paths().ringtone : audio_paths().testsong;
  board::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("[Audio] %s file not find\n", path.c_str());
    return nullptr;
  }
  std::vector<unsigned char> chunk(kChunk);
  while (!a->exit.is_set()) {
    std::fill(chunk.begin(), chunk.end(), 0);
    if (read_full(fd.get(), chunk.data(), kChunk) < kChunk) {
      // The file loops; its short last piece is not played.
      fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) {
        FTM_LOG("[Audio] %s file not find\n", path.c_str());
        break;
      }
      // Zeroed again because the short read may have left the file's tail here; a file shorter
      // than one chunk is played padded with silence. Of 10000 bytes, two whole chunks are played,
      // the last 1552 bytes are dropped and reading restarts at offset 0.
      std::fill(chunk.begin(), chunk.end(), 0);
      read_full(fd.get(), chunk.data(), kChunk);
    }
    out_write(chunk.data(), kChunk, output);
  }
  output_standby();
  g_playing = 0;
  return nullptr;
}

// Records a chunk and plays it back in the same pass. Both offsets start at 0 and move by the same
// step, so play points at the chunk just read.
void* record_play_thread(void* arg) {
  auto* a = static_cast<AudioItem*>(arg);
  FTM_LOG("[Audio] %s: Start\n", "Audio_Recorder_Playback_thread");
  if (audio_module_check() != 0) return nullptr;
  std::unique_ptr<unsigned char[]> ring(new (std::nothrow) unsigned char[kRing]());
  if (!ring) {
    FTM_LOG("[Audio] malloc memory for recorder failed \n");
    return nullptr;
  }
  // The paths are taken once: the item resets them to idle before it joins the worker, and
  // a last pass must not record or play on an idle path.
  const int input = g_input.load(), output = g_output.load(), mode = g_rec_mode.load();
  size_t chunk = mode == 2 ? kVoiceChunk : kChunk;
  size_t rec = 0, play = 0;
  auto advance = [chunk](size_t pos) {
    pos += chunk;
    // Wraps one chunk early: from 160512 a step of 4224 gives 164736, which leaves exactly 4224
    // bytes, so the result is 0. The offsets in use run from 0 to 160512, each with room for a
    // whole chunk.
    return kRing - pos <= chunk ? 0 : pos;
  };
  InReadFn in_read = slot<InReadFn>(1);
  while (!a->exit.is_set()) {
    in_read(ring.get() + rec, chunk, input, mode);
    rec = advance(rec);
    out_write(ring.get() + play, chunk, output);
    play = advance(play);
  }
  input_standby();
  output_standby();
  g_playing = 0;
  return nullptr;
}

// Polls the headset state and turns it into the screen text and g_hs_ready. Negative results from
// headset_state count as no headset. State 1 is ready at once when no key is required, otherwise
// after a headset key was seen; state 2 is never ready, having no microphone.
void* headset_thread(void* arg) {
  auto* a = static_cast<AudioItem*>(arg);
  FTM_LOG("[Audio] %s: Start\n", "Headset_Detect_thread");
  if (!a->exit.wait_ms(300)) {
    accdet_start();
    int last_ready = -1;
    do {
      int st = headset_state();
      if (st <= 0) {
        set_text(a, "请插入耳机...\n\n");
        g_hs_ready = 0;
        g_hs_key_seen = 0;
      } else if (st == 2) {
        set_text(a, "耳机没有麦克,请更换耳机\n");
        g_hs_ready = 0;
      } else if (!g_hs_key_required) {
        set_text(a, kIdleText);
        g_hs_ready = 1;
      } else if (g_hs_key_seen) {
        set_text(a, "耳机已插入,耳机按键正常\n按菜单键通过\n按返回键失败\n");
        g_hs_ready = 1;
      } else {
        set_text(a, "耳机已插入,请按一下耳机按键\n");
        g_hs_ready = 0;
      }
      if (g_hs_ready.load() != last_ready) {
        last_ready = g_hs_ready.load();
        FTM_LOG("[Audio] headset state %d, ready %d\n", st, last_ready);
      }
      redraw(a);
    } while (!a->exit.wait_ms(board::scaled_ms(1000)));
  }
  FTM_LOG("[Audio] %s: Audio_Headset_detect_thread Exit \n", "Headset_Detect_thread");
  return nullptr;
}

struct Thread {
  pthread_t t{};
  bool started = false;
  void start(void* (*fn)(void*), void* arg) { started = board::create_thread(&t, fn, arg) == 0; }
  void join() {
    if (started) pthread_join(t, nullptr);
    started = false;
  }
};

void show_text_screen(AudioItem* a, const char* title, const char* body) {
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  a->on_view = false;
  a->screen.show(title, body);
}

// The headset items read every key themselves: a headset key is noted, other keys but Back,
// Home and Menu are dropped, repeats of a taken key within 200 ms are dropped.
void headset_key_verdict(AudioItem* a) {
  using namespace std::chrono_literals;
  bool hp_loop = a->self->id == 20;
  ui_clear_key();
  for (;;) {
    FTM_LOG("[FTM] item %u waits for the verdict\n", a->self->id);
    int key = ui_wait_key();
    bool headset_key = key == 107 || key == 226 ||
                       (hp_loop && (key == 114 || key == 115 || key == 163 || key == 165));
    if (headset_key) {
      FTM_LOG("[Audio] headset key %d\n", key);
      // Only notes the key. The headset thread turns it into g_hs_ready at its next poll, and
      // until then Menu is refused.
      g_hs_key_seen = 1;
      continue;
    }
    if (key != kKeyBack && key != kKeyHome && key != kKeyMenu) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // Swallows repeats for as long as they keep coming, each one starting a new 200 ms wait. A
    // different key is pushed back for the next round: with Home, Home, Menu queued, the second
    // Home is dropped and Menu is read next.
    for (;;) {
      std::this_thread::sleep_for(200ms);
      if (ui_key_count() == 0) break;
      int next = ui_wait_key();
      if (next != key) {
        ui_push_key(next);
        break;
      }
    }
    if (key == kKeyMenu && g_hs_ready) {
      item_set_verdict(a->self, FTM_TEST_PASS);
      return;
    }
    if (key == kKeyBack) {
      item_set_verdict(a->self, FTM_TEST_FAIL);
      return;
    }
  }
}

void run_playback(AudioItem* a, ftm_param* param) {
  bool speaker = a->type == 2;
  FTM_LOG(speaker ? "[Audio] --------------mAudio_speaker_entry----------------\n"
                  : "[Audio] --------------mAudio_receiver_entry----------------\n");
  FTM_LOG("[Audio] %s\n", param->name);
  show_text_screen(a, param->name, kIdleText);
  a->exit.clear();
  // The worker loads g_output once as it starts, so the type has to be stored first; later could
  // leave the worker on the idle output.
  g_output = a->type;
  g_playing = 0;
  Thread worker;
  worker.start(playback_thread, a);
  item_verdict(a->self, [] { return true; });
  // Set before the join, since the worker loops until it sees the flag and the join would
  // otherwise not return.
  a->exit.set();
  g_output = 0;
  worker.join();
}

void codec_reg(const char* reg, const char* value) {
  char line[128];
  snprintf(line, sizeof line, "echo %s %s > /sys/devices/0.codec/kt5720_reg", reg, value);
  g_item_shell(line);
}

// The id selects the route here, not the record's type. Item 21 records from input 1 in mode 1,
// item 22 from input 2 in mode 1, and item 23 from input 2 in mode 2 with 704-byte chunks. All
// three play on the speaker.
void run_record_play(AudioItem* a) {
  int id = static_cast<int>(a->self->id);
  FTM_LOG(id == 21 ? "[Audio] -mAudio_mainmic_spk_loop_entry-\n"
                   : id == 22 ? "[Audio] -mAudio_submic_spk_loop_entry-\n" : "[Audio] -voice_link_loop_entry-\n");
  g_output = 2;
  g_input = id == 21 ? 1 : 2;
  g_rec_mode = id == 23 ? 2 : 1;
  a->exit.clear();
  g_playing = 0;
  if (id == 22) {
    codec_reg("0xac", "0x10");
    codec_reg("0xad", "0x10");
    codec_reg("0xc9", "0x32");
    codec_reg("0xf9", "0xe7");
  }
  Thread worker;
  worker.start(record_play_thread, a);
  if (id != 21) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (id == 23) codec_reg("0xc9", "0x35");
    codec_reg("0xc3", "0x63");
  }
  item_verdict(a->self, [] { return true; });
  a->exit.set();
  if (id != 21) codec_reg("0xc3", "0xdf");
  g_rec_mode = 0;
  g_output = 0;
  g_input = 0;
  worker.join();
}

void run_codec_loop(AudioItem* a, ftm_param* param) {
  a->exit.clear();
  if (audio_module_check() != 0) return;
  FTM_LOG("[Audio] %s\n", param->name);
  bool headset = a->kind == Kind::HeadsetLoop;
  Thread detect;
  if (headset) {
    a->text[0] = '\0';
    show_text_screen(a, param->name, a->text);
    // Stored before the detect thread starts, because that thread reads it while polling. Items 16
    // and 20 need a headset key; 13 and 17 only need a headset with a microphone.
    g_hs_key_required = a->self->id == 16 || a->self->id == 20 ? 1 : 0;
    detect.start(headset_thread, a);
  } else {
    show_text_screen(a, param->name, kIdleText);
  }
  codec_loop(a->type, 1);
  // The key items read keys themselves. The rest go through item_verdict, whose lambda is true at
  // once for loops without a headset and follows g_hs_ready for those with one.
  if (g_hs_key_required) headset_key_verdict(a);
  else item_verdict(a->self, [headset] { return !headset || g_hs_ready.load() == 1; });
  a->exit.set();
  codec_loop(a->type, 0);
  if (headset) {
    g_hs_key_required = 0;
    g_hs_ready = 0;
    g_hs_key_seen = 0;
    detect.join();
  }
}

// The view is created on the first run and kept in the record for later ones, while title and text
// are set again each time. Null means no memory.
ItemView* item_view(AudioItem* a, ftm_param* param, const char* text) {
  if (a->view == nullptr) a->view = new (std::nothrow) ItemView();
  if (a->view == nullptr) {
    FTM_LOG("[Audio] No memory");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(ui_lock());
  a->view_title.text = param->name;
  a->view_text.text = text;
  a->view->set_title(&a->view_title);
  a->view->set_items(kVerdictItems, 0);
  a->view->set_text(&a->view_text);
  a->on_view = true;
  return a->view;
}

// Runs the pass/fail view until a choice is taken (or the view is left); the choice or -1.
int view_choice(AudioItem* a, ItemView* v, const std::function<void()>& before_run = nullptr,
                const std::function<bool()>& accept = nullptr) {
  // Loops because a run can end without a usable answer: another id, or a choice that accept
  // refuses. accept covers both entries, Pass and Fail, and before_run is repeated ahead of each
  // run. Leaving the view sets no verdict.
  for (;;) {
    if (before_run) before_run();
    bool exited = false;
    int id = v->run(&exited);
    if (exited) return -1;
    if ((id == 2 || id == 3) && (!accept || accept())) {
      item_set_verdict(a->self, id == 2 ? FTM_TEST_PASS : FTM_TEST_FAIL);
      return id;
    }
  }
}

int run_command12(AudioItem* a, ftm_param* param) {
  FTM_LOG("----------mic1  to rec loopback ENTRY--------------\n");
  FTM_LOG("[Audio] --------------mAudio_entry----------------\n");
  FTM_LOG("[Audio] %s\n", param->name);
  ItemView* v = item_view(a, param, "");
  if (v == nullptr) return -1;
  view_choice(a, v, [] { g_item_shell("echo a 0 0 > /proc/driver/codec"); });
  FTM_LOG("mAudio_loudpsk_entry set exit_thd = true\n");
  a->exit.set();
  g_item_shell("echo x 0 0 > /proc/driver/codec");
  return 0;
}

int run_command14(AudioItem* a, ftm_param* param) {
  a->exit.clear();
  a->text[0] = '\0';
  ItemView* v = item_view(a, param, a->text);
  if (v == nullptr) return -1;
  g_hs_key_required = 0;
  Thread detect;
  detect.start(headset_thread, a);
  g_item_shell("echo c 0 0 > /proc/driver/codec");
  view_choice(a, v, nullptr, [] { return g_hs_ready.load() == 1; });
  FTM_LOG("Audio_PhoneMic_Headset_loopback_entry set exit_thd = true");
  a->exit.set();
  g_item_shell("echo x 0 0 > /proc/driver/codec");
  g_hs_ready = 0;
  detect.join();
  return 0;
}

// The headset is checked once, before the view opens. States 1 and 2 both let the test go on;
// otherwise a notice is shown for a while and the item returns -1.
int run_headset_speaker(AudioItem* a, ftm_param* param) {
  FTM_LOG("Select Audio_HeadsetMic_Speaker_loopback_entry");
  accdet_start();
  int st = headset_state();
  if (st == 1 || st == 2) {
    a->text[0] = '\0';
    ItemView* v = item_view(a, param, a->text);
    if (v == nullptr) return -1;
    view_choice(a, v);
    FTM_LOG("Audio_HeadsetMic_Speaker_loopback_entry set exit_thd = true");
    a->exit.set();
    return 0;
  }
  FTM_LOG("[FM]no headset device\n");
  show_text_screen(a, param->name, "Please Insert Headset before This Test!\n");
  board::sleep_scaled_ms(3000);
  return -1;
}

// Takes the first of the two ini files that opens, even an empty one, and walks through the names
// parsed from it in 100 ms steps.
void* wave_list_thread(void* arg) {
  auto* a = static_cast<AudioItem*>(arg);
  std::string text;
  bool opened = false;
  for (const std::string* path : {&audio_paths().wave_ini, &audio_paths().wave_ini_system}) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path->c_str(), "re"), fclose);
    if (!f) continue;
    opened = true;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    break;
  }
  if (!opened) {
    set_text(a, "error open ini file\n");
    do {
      redraw(a);
    } while (!a->exit.wait_ms(100));
  } else {
    std::vector<std::string> names = wave_list_from_text(text);
    std::string current;
    int waited = 0;
    for (const std::string& name : names) {
      // With the limit of 5000, the 50th name brings waited to exactly 5000 and is still logged;
      // the 51st gives 5100 and ends the walk.
      if (a->exit.wait_ms(100) || (waited += 100) > a->wave_params[1]) break;
      current = name;
      FTM_LOG("[Audio] wave file %s\n", current.c_str());
    }
  }
  FTM_LOG("[Audio] %s: Audio_Wave_Playabck_thread Exit \n", "Audio_Wave_Playabck_thread");
  return nullptr;
}

int run_wave_list(AudioItem* a, ftm_param* param) {
  FTM_LOG("[Audio] ----------mAudio_waveplayback_entry----------------\n");
  FTM_LOG("[Audio] %s\n", param->name);
  a->exit.clear();
  a->text[0] = '\0';
  ItemView* v = item_view(a, param, a->text);
  if (v == nullptr) return -1;
  snprintf(a->key, sizeof a->key, "%s", "//AudioWavePlayFile");
  Thread thread;
  thread.start(wave_list_thread, a);
  view_choice(a, v);
  FTM_LOG("mAudio_waveplayback_entry set exit_thd = true\n");
  a->exit.set();
  thread.join();
  return 0;
}

int audio_entry(ftm_param* param, void* priv) {
  auto* a = static_cast<AudioItem*>(priv);
  switch (a->kind) {
    case Kind::Playback: run_playback(a, param); return 0;
    case Kind::RecordPlay:
      show_text_screen(a, param->name, kIdleText);
      run_record_play(a);
      return 0;
    case Kind::CodecLoop:
    case Kind::HeadsetLoop: run_codec_loop(a, param); return 0;
    case Kind::Command12: return run_command12(a, param);
    case Kind::Command14: return run_command14(a, param);
    case Kind::HeadsetSpeaker: return run_headset_speaker(a, param);
    case Kind::WaveList: return run_wave_list(a, param);
  }
  return 0;
}

}  // namespace

AudioPaths& audio_paths() {
  static AudioPaths p;
  return p;
}

// Searches without the lock, since scanning folders and loading a library can be slow, then stores
// all six pointers under it. One missing symbol leaves g_module_ready false, though the functions
// found are stored too.
void audio_bind_module() {
  void* found[6];
  for (int i = 0; i < 6; ++i) found[i] = bind_slot(kSymbols[i]);
  std::lock_guard<std::mutex> lock(g_module_mu);
  bool all = true;
  for (int i = 0; i < 6; ++i) {
    g_slots[i] = found[i];
    all = all && found[i] != nullptr;
  }
  g_module_ready = all;
}

// A failed binding is not remembered: each call tries again until all six names are found, so a
// module that appears later is picked up.
int audio_module_check() {
  if (g_module_ready) return 0;
  audio_bind_module();
  return g_module_ready ? 0 : 1;
}

void audio_unbind_module() {
  std::lock_guard<std::mutex> lock(g_module_mu);
  for (void*& s : g_slots) s = nullptr;
  g_module_ready = false;
}

void audio_fm_hp_enable(int on) {
  if (audio_module_check() != 0) return;
  if (auto fn = slot<FmFn>(5)) fn(on);
}

int audio_headset_ready() { return g_hs_ready.load(); }
int audio_headset_key_seen() { return g_hs_key_seen.load(); }

// Only the first byte counts: '1' gives 1, '2' gives 2 and anything else 0. Opening afresh makes
// each poll read from the file's start.
int headset_state() {
  const std::string& path = audio_paths().h2w;
  board::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    FTM_LOG("[Audio] Can't open %s\n", path.c_str());
    return -1;
  }
  char c;
  if (read(fd.get(), &c, 1) != 1) {
    FTM_LOG("[Audio] Can't read %s\n", path.c_str());
    return -2;
  }
  return c == '1' ? 1 : c == '2' ? 2 : 0;
}

// A failed ioctl is only logged, so a result of 0 says that the device opened, not that the
// detector was initialised.
int accdet_start() {
  const std::string& path = audio_paths().accdet;
  int raw = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  board::UniqueFd fd(raw);
  if (!fd) {
    FTM_LOG("[Audio] open %s failed, fd = %d", path.c_str(), raw);
    return -1;
  }
  if (board_dev_ioctl(fd.get(), board::kAccdetInit, nullptr) != 0) FTM_LOG("[Audio] ioctl ACCDET_INIT failed\n");
  return 0;
}

const std::vector<unsigned char>& builtin_tone() {
  // A two-tone chime (880 Hz, then 660 Hz) of 16-bit little-endian mono samples at 44.1 kHz,
  // fading out; the odd last byte is silence.
  static const std::vector<unsigned char> tone = [] {
    std::vector<unsigned char> t(kToneBytes, 0);
    // 209230 bytes make 104615 samples, about 2.37 seconds. The pitch changes at sample 52307, and
    // env falls in a straight line from 1 towards 0.
    size_t samples = kToneBytes / 2;
    for (size_t i = 0; i < samples; ++i) {
      double f = i < samples / 2 ? 880.0 : 660.0;
      double env = 1.0 - static_cast<double>(i) / static_cast<double>(samples);
      auto v = static_cast<int16_t>(12000.0 * env * sin(2.0 * M_PI * f * static_cast<double>(i) / 44100.0));
      t[2 * i] = static_cast<unsigned char>(v & 0xFF);
      t[2 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    }
    return t;
  }();
  return tone;
}

int audio_builtin_tone(int play, int on) {
  if (play != 1 || on != 1) return 1;
  if (audio_module_check() != 0) return 1;
  const std::vector<unsigned char>& t = builtin_tone();
  // Plays on the calling thread in 50 writes: 49 of 4224 bytes, which cover 206976, and a last one
  // of 2254. Output 2 is the speaker.
  for (size_t pos = 0; pos < t.size(); pos += kChunk) out_write(t.data() + pos, std::min(kChunk, t.size() - pos), 2);
  output_standby();
  return 1;
}


int audio_init() {
  FTM_LOG("[Audio] %s\n", "audio_init");
  FTM_LOG("[Audio] -------Audio_init------------------\n");
  struct Def {
    int id;
    Kind kind;
    int type;
  };
  static const Def kItems[] = {
      {29, Kind::Playback, 2},     {44, Kind::Playback, 1},        {12, Kind::Command12, 0},
      {13, Kind::HeadsetLoop, 6},  {24, Kind::Playback, 0},        {14, Kind::Command14, 0},
      {15, Kind::HeadsetSpeaker, 0}, {16, Kind::HeadsetLoop, 4},   {17, Kind::HeadsetLoop, 5},
      {18, Kind::CodecLoop, 7},    {19, Kind::CodecLoop, 8},       {20, Kind::HeadsetLoop, 9},
      {21, Kind::RecordPlay, 0},   {22, Kind::RecordPlay, 0},      {23, Kind::RecordPlay, 0},
      {30, Kind::WaveList, 0},
  };
  int r = 0;
  for (const Def& d : kItems) {
    ftm_item* item = ftm_alloc(d.id, sizeof(AudioItem));
    if (item == nullptr) return -12;
    // The record lives in the extra bytes requested right behind the ftm_item, hence the placement
    // new.
    auto* a = new (item + 1) AudioItem();
    a->self = item;
    a->kind = d.kind;
    a->type = d.type;
    if (d.id == 24) {  // allocated, never registered; kept like every other record
      g_record_24 = item;
      continue;
    }
    r = ftm_register(item, audio_entry, a);
    if (r != 0) FTM_LOG("[Audio] register audio item %d failed (%d)\n", d.id, r);
  }
  // A failed binding does not change audio_init's result; audio_module_check tries again when an
  // item needs the module.
  audio_bind_module();
  return r;
}
