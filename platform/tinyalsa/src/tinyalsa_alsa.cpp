/*
 * Drives a sound card through alsa-lib in two independent halves, mixer controls and PCM streams.
 * Opening a mixer takes one snapshot of the card's controls, and lookups use that list while
 * values are read from and written to the card. Opening a PCM settles the hardware parameters,
 * then the software thresholds, then prepares the stream; the frame size and flags kept there
 * steer the later transfers. Controls belong to their mixer, and a PCM must be closed even when
 * its open failed.
 */
#include "tinyalsa/asoundlib.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <android/log.h>

#define LOG_TAG "tinyalsa"

// One control of the snapshot. The ctl handle is borrowed from the mixer; id is allocated in
// mixer_open and freed by free_ctls, and a copy shares it.
struct mixer_ctl {
  snd_ctl_t* ctl;
  snd_ctl_elem_id_t* id;
  snd_ctl_elem_type_t type;
  unsigned int count;
  // Item texts by enumeration index, empty for other types; the size bounds the index
  // mixer_ctl_set_value accepts.
  std::vector<std::string> items;
};

struct mixer {
  snd_ctl_t* ctl = nullptr;
  // Filled only in mixer_open. Callers hold pointers to its elements, so adding or removing one
  // later would leave those pointers dangling.
  std::vector<mixer_ctl> ctls;
};

struct pcm {
  snd_pcm_t* handle = nullptr;
  unsigned int flags = 0;
  pcm_config config{};
  unsigned int frame_bytes = 0;
  snd_pcm_uframes_t buffer_size = 0;
  std::string error;
};

namespace {

void free_ctls(mixer* m) {
  for (auto& c : m->ctls) snd_ctl_elem_id_free(c.id);
  m->ctls.clear();
}

bool read_elem(mixer_ctl* c, snd_ctl_elem_value_t* v) {
  snd_ctl_elem_value_set_id(v, c->id);
  return snd_ctl_elem_read(c->ctl, v) >= 0;
}

}  // namespace

extern "C" {

struct mixer* mixer_open(unsigned int card) {
  char name[32];
  snprintf(name, sizeof name, "board_card:%u", card);
  mixer* m = new mixer();
  if (snd_ctl_open(&m->ctl, name, 0) < 0) {
    delete m;
    return nullptr;
  }
  snd_ctl_elem_list_t* list;
  snd_ctl_elem_list_malloc(&list);
  // The first call has no room for ids and reports how many elements exist; the second fills the
  // space allocated for that number. The used count tells how many were really stored.
  bool ok = snd_ctl_elem_list(m->ctl, list) >= 0;
  unsigned n = ok ? snd_ctl_elem_list_get_count(list) : 0;
  ok = ok && snd_ctl_elem_list_alloc_space(list, n) >= 0 && snd_ctl_elem_list(m->ctl, list) >= 0;
  for (unsigned i = 0; ok && i < snd_ctl_elem_list_get_used(list); ++i) {
    mixer_ctl c{};
    c.ctl = m->ctl;
    snd_ctl_elem_id_malloc(&c.id);
    snd_ctl_elem_list_get_id(list, i, c.id);
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_info_set_id(info, c.id);
    // An element without readable information is left out; free_ctls would not see its id, so it
    // is freed here.
    if (snd_ctl_elem_info(m->ctl, info) < 0) {
      snd_ctl_elem_id_free(c.id);
      continue;
    }
    c.type = snd_ctl_elem_info_get_type(info);
    c.count = snd_ctl_elem_info_get_count(info);
    if (c.type == SND_CTL_ELEM_TYPE_ENUMERATED) {
      unsigned items = snd_ctl_elem_info_get_items(info);
      for (unsigned k = 0; k < items; ++k) {
        // Each query gives one item name, so every index is selected and asked for in turn. A
        // failure ends the list early.
        snd_ctl_elem_info_set_item(info, k);
        if (snd_ctl_elem_info(m->ctl, info) < 0) break;
        c.items.push_back(snd_ctl_elem_info_get_item_name(info));
      }
    }
    m->ctls.push_back(c);
  }
  snd_ctl_elem_list_free_space(list);
  snd_ctl_elem_list_free(list);
  if (!ok) {
    mixer_close(m);
    return nullptr;
  }
  return m;
}

void mixer_close(struct mixer* m) {
  if (m == nullptr) return;
  free_ctls(m);
  if (m->ctl != nullptr) snd_ctl_close(m->ctl);
  delete m;
}

// Compares names only, case included, and returns the first match in list order. The pointer stays
// valid until mixer_close.
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* m, const char* name) {
  if (m == nullptr || name == nullptr) return nullptr;
  for (auto& c : m->ctls)
    if (strcmp(snd_ctl_elem_id_get_name(c.id), name) == 0) return &c;
  return nullptr;
}

unsigned int mixer_ctl_get_num_values(struct mixer_ctl* c) { return c != nullptr ? c->count : 0; }

int mixer_ctl_get_value(struct mixer_ctl* c, unsigned int id) {
  if (c == nullptr || id >= c->count) return -EINVAL;
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  if (!read_elem(c, v)) return -EINVAL;
  switch (c->type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: return snd_ctl_elem_value_get_boolean(v, id);
    case SND_CTL_ELEM_TYPE_INTEGER: return static_cast<int>(snd_ctl_elem_value_get_integer(v, id));
    case SND_CTL_ELEM_TYPE_ENUMERATED: return static_cast<int>(snd_ctl_elem_value_get_enumerated(v, id));
    default: return -EINVAL;
  }
}

int mixer_ctl_set_value(struct mixer_ctl* c, unsigned int id, int value) {
  if (c == nullptr || id >= c->count) return -EINVAL;
  snd_ctl_elem_value_t* v;
  snd_ctl_elem_value_alloca(&v);
  // The write sends the whole element, so the current values are read first and one is replaced.
  // With count 2 and id 1 set to 5, value 0 goes back as it was read.
  if (!read_elem(c, v)) return -EINVAL;
  switch (c->type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: snd_ctl_elem_value_set_boolean(v, id, value != 0); break;
    case SND_CTL_ELEM_TYPE_INTEGER: snd_ctl_elem_value_set_integer(v, id, value); break;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      // With 3 known items, 0 to 2 pass and 3 is refused before anything is written.
      if (value < 0 || static_cast<size_t>(value) >= c->items.size()) return -EINVAL;
      snd_ctl_elem_value_set_enumerated(v, id, static_cast<unsigned>(value));
      break;
    default: return -EINVAL;
  }
  int r = snd_ctl_elem_write(c->ctl, v);
  return r < 0 ? r : 0;
}

int mixer_ctl_set_enum_by_string(struct mixer_ctl* c, const char* string) {
  if (c == nullptr || string == nullptr || c->type != SND_CTL_ELEM_TYPE_ENUMERATED) return -EINVAL;
  for (size_t k = 0; k < c->items.size(); ++k) {
    if (c->items[k] != string) continue;
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    // No read is needed here because the loop below overwrites every value of the element.
    snd_ctl_elem_value_set_id(v, c->id);
    for (unsigned i = 0; i < c->count; ++i) snd_ctl_elem_value_set_enumerated(v, i, static_cast<unsigned>(k));
    int r = snd_ctl_elem_write(c->ctl, v);
    return r < 0 ? r : 0;
  }
  return -EINVAL;
}

struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config* config) {
  pcm* p = new pcm();
  p->flags = flags;
  if (config == nullptr) {
    p->error = "no configuration";
    return p;
  }
  p->config = *config;
  // Two bytes per S16_LE sample, the one format set below: 2 channels give 4 bytes a frame.
  p->frame_bytes = config->channels * 2;
  char name[48];
  snprintf(name, sizeof name, "board_card:%u,%u", card, device);
  snd_pcm_stream_t stream = (flags & PCM_IN) ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
  int err = snd_pcm_open(&p->handle, name, stream, 0);
  // Takes err by reference, so it reports the step that just failed. The handle is closed and
  // cleared, but the caller still releases the object with pcm_close.
  auto fail = [&](const char* what) {
    p->error = std::string(what) + ": " + snd_strerror(err);
    if (p->handle != nullptr) snd_pcm_close(p->handle);
    p->handle = nullptr;
    return p;
  };
  if (err < 0) return fail("cannot open device");

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = config->rate, periods = config->period_count;
  snd_pcm_uframes_t period = config->period_size;
  int dir = 0;
  if ((err = snd_pcm_hw_params_any(p->handle, hw)) < 0) return fail("no parameters");
  snd_pcm_access_t access = (flags & PCM_MMAP) ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
  if ((err = snd_pcm_hw_params_set_access(p->handle, hw, access)) < 0) return fail("cannot set access");
  if ((err = snd_pcm_hw_params_set_format(p->handle, hw, SND_PCM_FORMAT_S16_LE)) < 0) return fail("cannot set format");
  if ((err = snd_pcm_hw_params_set_channels(p->handle, hw, config->channels)) < 0) return fail("cannot set channels");
  // The near calls settle on the closest values the card offers, which may differ from the
  // request, and each one narrows the choices left for the next.
  if ((err = snd_pcm_hw_params_set_rate_near(p->handle, hw, &rate, &dir)) < 0) return fail("cannot set rate");
  if ((err = snd_pcm_hw_params_set_period_size_near(p->handle, hw, &period, &dir)) < 0) return fail("cannot set period size");
  if ((err = snd_pcm_hw_params_set_periods_near(p->handle, hw, &periods, &dir)) < 0) return fail("cannot set periods");
  if ((err = snd_pcm_hw_params(p->handle, hw)) < 0) return fail("cannot set hw params");
  snd_pcm_hw_params_get_buffer_size(hw, &p->buffer_size);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_periods(hw, &periods, &dir);
  __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "%s: rate %u, period %lu x %u, buffer %lu frames", name, rate,
                      static_cast<unsigned long>(period), periods, static_cast<unsigned long>(p->buffer_size));

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  // With a granted period of 1024 and buffer of 4096 frames, zero settings start playback at 4096
  // queued frames and capture at 1, stop at 4096 and make 1024 the minimum available.
  snd_pcm_uframes_t start = config->start_threshold ? config->start_threshold
                            : (flags & PCM_IN)      ? 1
                                                    : p->buffer_size;
  snd_pcm_uframes_t stop = config->stop_threshold ? config->stop_threshold : p->buffer_size;
  snd_pcm_uframes_t avail_min = config->avail_min > 0 ? static_cast<snd_pcm_uframes_t>(config->avail_min) : period;
  if ((err = snd_pcm_sw_params_current(p->handle, sw)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(p->handle, sw, start)) < 0 ||
      (err = snd_pcm_sw_params_set_stop_threshold(p->handle, sw, stop)) < 0 ||
      (err = snd_pcm_sw_params_set_silence_threshold(p->handle, sw, config->silence_threshold)) < 0 ||
      (err = snd_pcm_sw_params_set_silence_size(p->handle, sw, config->silence_size)) < 0 ||
      (err = snd_pcm_sw_params_set_avail_min(p->handle, sw, avail_min)) < 0 ||
      (err = snd_pcm_sw_params(p->handle, sw)) < 0)
    return fail("cannot set sw params");
  if ((err = snd_pcm_prepare(p->handle)) < 0) return fail("cannot prepare");
  return p;
}

// Also frees a PCM whose open failed. Playback still queued is not drained.
int pcm_close(struct pcm* p) {
  if (p == nullptr) return -EINVAL;
  if (p->handle != nullptr) snd_pcm_close(p->handle);
  delete p;
  return 0;
}

int pcm_is_ready(struct pcm* p) { return p != nullptr && p->handle != nullptr; }

const char* pcm_get_error(struct pcm* p) { return p != nullptr ? p->error.c_str() : "no pcm"; }

unsigned int pcm_get_buffer_size(struct pcm* p) {
  return p != nullptr ? static_cast<unsigned>(p->buffer_size) : 0;
}

// Loops until all whole frames are read. For 2 channels, 4098 bytes make 1024 frames and the last
// 2 bytes stay untouched. An error return does not tell how many frames were already copied.
int pcm_read(struct pcm* p, void* data, unsigned int count) {
  if (!pcm_is_ready(p) || !(p->flags & PCM_IN) || p->frame_bytes == 0) return -EINVAL;
  snd_pcm_uframes_t frames = count / p->frame_bytes, done = 0;
  char* out = static_cast<char*>(data);
  while (done < frames) {
    snd_pcm_sframes_t n = snd_pcm_readi(p->handle, out + done * p->frame_bytes, frames - done);
    if (n == -EINTR) continue;
    if (n < 0) {
      p->error = std::string("cannot read stream data: ") + snd_strerror(static_cast<int>(n));
      // An overrun or a failed transfer leaves the stream ready for the next read.
      snd_pcm_prepare(p->handle);
      errno = static_cast<int>(-n);
      return static_cast<int>(n);
    }
    done += static_cast<snd_pcm_uframes_t>(n);
  }
  return 0;
}

int pcm_mmap_write(struct pcm* p, const void* data, unsigned int count) {
  if (!pcm_is_ready(p) || (p->flags & PCM_IN) || p->frame_bytes == 0) return -EINVAL;
  snd_pcm_uframes_t frames = count / p->frame_bytes, done = 0;
  const char* in = static_cast<const char*>(data);
  while (done < frames) {
    snd_pcm_sframes_t n = (p->flags & PCM_MMAP)
                              ? snd_pcm_mmap_writei(p->handle, in + done * p->frame_bytes, frames - done)
                              : snd_pcm_writei(p->handle, in + done * p->frame_bytes, frames - done);
    if (n == -EINTR) continue;
    // An underrun does not end the write: the stream is prepared and, as done is unchanged,
    // writing goes on with the first frame not yet accepted.
    if (n == -EPIPE) {
      snd_pcm_prepare(p->handle);
      continue;
    }
    if (n < 0) {
      p->error = std::string("cannot write stream data: ") + snd_strerror(static_cast<int>(n));
      return static_cast<int>(n);
    }
    done += static_cast<snd_pcm_uframes_t>(n);
  }
  return 0;
}

// The time is taken from the clock right after the count, so it is the moment of the call and not
// a driver timestamp. On failure neither output is written.
int pcm_get_htimestamp(struct pcm* p, unsigned int* avail, struct timespec* tstamp) {
  if (!pcm_is_ready(p) || avail == nullptr || tstamp == nullptr) return -1;
  snd_pcm_sframes_t n = snd_pcm_avail_update(p->handle);
  if (n < 0) return -1;
  *avail = static_cast<unsigned>(n);
  clock_gettime(CLOCK_MONOTONIC, tstamp);
  return 0;
}

}  // extern "C"
