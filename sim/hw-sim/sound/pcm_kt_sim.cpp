// alsa-lib I/O plug-in of the simulated card's PCM devices. Capture serves the card's tone
// (or a raw file) at the stream's rate; playback appends what is written to the device's sink
// file and drains its queue in real time. The hardware position follows the clock, so buffer
// size, available frames and blocking behave as a driver's do; a poll timer wakes waiters
// while the stream runs.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_model.h"

namespace {

// State of one open stream. hw_frames and transferred are absolute counts since prepare: in
// playback transferred - hw_frames is the queue, in capture hw_frames - transferred is what waits
// to be read.
struct Device {
  snd_pcm_ioplug_t io;
  long device = 0;
  int timer_fd = -1;
  int sink_fd = -1;
  int fill_fd = -1;  // playback: the queue fill before the last write, for whoever checks
  bool running = false;
  // Frames the hardware has produced (capture) or consumed (playback) since prepare, and
  // the clock at the last update of that count.
  unsigned long long hw_frames = 0;
  unsigned long long transferred = 0;  // frames the application has read or written
  double last_s = 0;
  double carry = 0;
  std::vector<char> file;  // capture_file contents
  size_t file_pos = 0;
};

Device* dev_of(snd_pcm_ioplug_t* io) { return static_cast<Device*>(io->private_data); }

// The monotonic clock keeps a change of the wall time from moving the stream.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Two bytes per sample holds because set_constraints offers only S16_LE.
unsigned frame_bytes(snd_pcm_ioplug_t* io) { return io->channels * 2; }

// Moves the hardware count on by the time passed, bounded by what the stream allows: capture
// never laps the reader (the card holds back instead of overrunning), playback never passes
// what was written, and neither moves a whole buffer between two looks.
void advance(Device* d) {
  snd_pcm_ioplug_t* io = &d->io;
  double t = now_s();
  if (!d->running) {
    // Keeps the clock current while stopped, so idle time is never counted as frames.
    d->last_s = t;
    return;
  }
  // The carry keeps fractions of a frame between calls. At 44100 Hz, 1 ms is 44.1 frames: 44 are
  // counted and 0.1 is added next time, so frequent calls do not slow the stream.
  double exact = (t - d->last_s) * io->rate + d->carry;
  unsigned long long step = static_cast<unsigned long long>(exact);
  d->carry = exact - static_cast<double>(step);
  d->last_s = t;
  unsigned long long appl = d->transferred;
  unsigned long long limit;
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    // alsa-lib sees the position only modulo the buffer size, so a lead of a whole buffer would
    // look like none. With a buffer of 1024 and nothing read, the count stops at 1023. The cap on
    // step below has the same reason.
    limit = appl + io->buffer_size - 1;
  } else {
    // Settings are read at each look, so the queue can be stuck or freed while the stream runs.
    if (sndsim::load_settings().playback_stuck) step = 0;
    limit = appl;
  }
  if (step > io->buffer_size - 1) step = io->buffer_size - 1;
  unsigned long long next = d->hw_frames + step;
  if (next > limit) {
    // The count never goes back. Dropping the carry keeps a fraction gained while held at the
    // limit from being credited later.
    next = limit > d->hw_frames ? limit : d->hw_frames;
    d->carry = 0;
  }
  d->hw_frames = next;
}

void arm_timer(Device* d, bool on) {
  itimerspec its;
  memset(&its, 0, sizeof its);
  // When off, the all-zero value disarms the timer; when on, it fires every 5 ms.
  if (on) {
    its.it_value.tv_nsec = 5 * 1000 * 1000;
    its.it_interval.tv_nsec = 5 * 1000 * 1000;
  }
  timerfd_settime(d->timer_fd, 0, &its, nullptr);
}

// The queue fill before a write, for whoever checks the card (best effort).
void keep_fill(int fd, unsigned long long frames) {
  std::string text = std::to_string(frames) + "\n";
  // Emptied first so that a shorter number leaves no old digits, as when "96" follows "1024".
  if (ftruncate(fd, 0) != 0) return;
  ssize_t w = pwrite(fd, text.data(), text.size(), 0);
  (void)w;
}

int cb_start(snd_pcm_ioplug_t* io) {
  Device* d = dev_of(io);
  d->running = true;
  // Time between prepare and start must not count as played or captured.
  d->last_s = now_s();
  d->carry = 0;
  arm_timer(d, true);
  return 0;
}

int cb_stop(snd_pcm_ioplug_t* io) {
  Device* d = dev_of(io);
  // Counts the last stretch while running is still true; afterwards advance would only reset the
  // clock.
  advance(d);
  d->running = false;
  arm_timer(d, false);
  return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
  Device* d = dev_of(io);
  advance(d);
  // With a buffer of 1024, a count of 1500 is reported as 476.
  return static_cast<snd_pcm_sframes_t>(d->hw_frames % io->buffer_size);
}

void fill_capture(Device* d, char* out, snd_pcm_uframes_t frames, unsigned long long first) {
  snd_pcm_ioplug_t* io = &d->io;
  size_t bytes = frames * frame_bytes(io);
  // The file plays on from file_pos across transfers and ignores first. This test also keeps the
  // modulo below from dividing by zero.
  if (!d->file.empty()) {
    for (size_t i = 0; i < bytes; ++i) {
      out[i] = d->file[d->file_pos];
      d->file_pos = (d->file_pos + 1) % d->file.size();
    }
    return;
  }
  int16_t* s = reinterpret_cast<int16_t*>(out);
  for (snd_pcm_uframes_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < io->channels; ++c) s[f * io->channels + c] = sndsim::tone_sample(first + f);
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Device* d = dev_of(io);
  // first and step are in bits. For stereo S16 the step is 32, so offset 10 lies 40 bytes in.
  // Access is interleaved only, so the first channel's area reaches all the samples.
  char* buf = static_cast<char*>(areas->addr) + (areas->first + areas->step * offset) / 8;
  size_t bytes = size * frame_bytes(io);
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    sndsim::Settings s = sndsim::load_settings();
    if (s.capture_delay_ms > 0) usleep(s.capture_delay_ms * 1000);
    // Comes after the delay, so both settings can act together, and before transferred moves, so a
    // failed transfer consumes no frames.
    if (s.capture_error) return -EIO;
    fill_capture(d, buf, size, d->transferred);
    d->transferred += size;
    return static_cast<snd_pcm_sframes_t>(size);
  }
  if (d->fill_fd >= 0) {
    // Brings the drain up to date first. In playback advance never passes transferred, so the
    // subtraction cannot wrap: 1000 written and 400 played gives 600.
    advance(d);
    keep_fill(d->fill_fd, d->transferred - d->hw_frames);
  }
  if (d->sink_fd >= 0) {
    size_t done = 0;
    while (done < bytes) {
      ssize_t w = write(d->sink_fd, buf + done, bytes - done);
      // A failed sink write ends the copying, but the frames still count as queued below, so the
      // stream's timing does not depend on the sink file.
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
  }
  d->transferred += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int cb_prepare(snd_pcm_ioplug_t* io) {
  Device* d = dev_of(io);
  d->hw_frames = 0;
  d->transferred = 0;
  d->running = false;
  d->carry = 0;
  d->last_s = now_s();
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    // The file is loaded again at each prepare, so a new capture_file takes effect there. If it
    // cannot be opened or is empty, capture serves the tone.
    d->file.clear();
    d->file_pos = 0;
    std::string path = sndsim::load_settings().capture_file;
    if (!path.empty()) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char b[4096];
        // Reading stops once the contents reach 64 MiB, which bounds the memory used.
        ssize_t n;
        while ((n = read(fd, b, sizeof b)) > 0 && d->file.size() < (64u << 20)) d->file.insert(d->file.end(), b, b + n);
        close(fd);
      }
    }
  }
  return 0;
}

int cb_close(snd_pcm_ioplug_t* io) {
  Device* d = dev_of(io);
  if (d->timer_fd >= 0) close(d->timer_fd);
  if (d->sink_fd >= 0) close(d->sink_fd);
  if (d->fill_fd >= 0) close(d->fill_fd);
  delete d;
  return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  Device* d = dev_of(io);
  *revents = 0;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    uint64_t ticks;
    // Reading clears the expiry; otherwise the descriptor stays readable and poll returns at once,
    // over and over. The timer is non-blocking, so a tick already taken does no harm.
    ssize_t r = read(d->timer_fd, &ticks, sizeof ticks);
    (void)r;
  }
  // Makes alsa-lib call cb_pointer, so the count is fresh before readiness is judged.
  snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
  snd_pcm_uframes_t avail_min = 1;
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(io->pcm, sw) == 0) snd_pcm_sw_params_get_avail_min(sw, &avail_min);
  // An error also counts as ready, so a waiter wakes and meets it in its next call. Otherwise a
  // tick with too few frames reports nothing: an avail_min of 480 at 48000 Hz takes about two
  // ticks.
  if (avail < 0 || static_cast<snd_pcm_uframes_t>(avail) >= avail_min)
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb;
  memset(&cb, 0, sizeof cb);
  cb.start = cb_start;
  cb.stop = cb_stop;
  cb.pointer = cb_pointer;
  cb.transfer = cb_transfer;
  cb.prepare = cb_prepare;
  cb.close = cb_close;
  cb.poll_revents = cb_poll_revents;
  return cb;
}();

// Needs the handle made by snd_pcm_ioplug_create. The chain stops at the first limit refused and
// returns its error.
int set_constraints(snd_pcm_ioplug_t* io) {
  static const unsigned access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 256 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 512 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 1, 64)) < 0)
    return err;
  return 0;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(kt_sim) {
  (void)root;
  long device = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (sndsim::is_common_field(id)) continue;
    if (strcmp(id, "device") == 0) {
      if (snd_config_get_integer(n, &device) < 0 || device < 0 || device > 31) return -EINVAL;
      continue;
    }
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  Device* d = new Device();
  d->device = device;
  d->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (stream == SND_PCM_STREAM_PLAYBACK) {
    std::string dir = sndsim::sound_dir();
    // mkdir makes one level at a time, so the parent comes first. Failures, such as a folder that
    // already exists, are left to show in the opens below.
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string sink = dir + "/card0.dev" + std::to_string(device) + ".sink";
    // Appending collects the samples of successive opens in one file. If the open fails, sink_fd
    // stays negative and cb_transfer skips the sink.
    d->sink_fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    std::string fill = dir + "/card0.dev" + std::to_string(device) + ".fill";
    // Opened without O_APPEND, because on Linux pwrite would then ignore its offset and add to the
    // end.
    d->fill_fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  memset(&d->io, 0, sizeof d->io);
  d->io.version = SND_PCM_IOPLUG_VERSION;
  d->io.name = "Simulated codec PCM";
  // The timer only ever signals POLLIN, even for playback; cb_poll_revents turns that into
  // POLLOUT.
  d->io.poll_fd = d->timer_fd;
  d->io.poll_events = POLLIN;
  d->io.mmap_rw = 0;
  d->io.callback = &kCallbacks;
  d->io.private_data = d;
  int err = d->timer_fd < 0 ? -errno : snd_pcm_ioplug_create(&d->io, name, stream, mode);
  if (err < 0) {
    // cb_close does not run when creation fails, so the descriptors and the device are released
    // here.
    if (d->timer_fd >= 0) close(d->timer_fd);
    if (d->sink_fd >= 0) close(d->sink_fd);
    if (d->fill_fd >= 0) close(d->fill_fd);
    delete d;
    return err;
  }
  if ((err = set_constraints(&d->io)) < 0) {
    // From here the handle owns the device: deleting it runs cb_close, which frees d, so d must
    // not be touched afterwards.
    snd_pcm_ioplug_delete(&d->io);
    return err;
  }
  *pcmp = d->io.pcm;
  return 0;
}
extern "C" {
SND_PCM_PLUGIN_SYMBOL(kt_sim)
}
