// The small sound layer the production-test audio module uses: mixer controls by exact name
// and PCM streams of a card, over alsa-lib. Card C is alsa-lib's control "board_card:C" and
// its device D the PCM "board_card:C,D", as the board's ALSA configuration declares them.
#pragma once

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCM_OUT 0x00000000
#define PCM_IN 0x10000000
#define PCM_MMAP 0x00000001
#define PCM_NOIRQ 0x00000002

enum pcm_format {
  PCM_FORMAT_S16_LE = 0,
};

struct pcm_config {
  unsigned int channels;
  unsigned int rate;
  unsigned int period_size;
  unsigned int period_count;
  enum pcm_format format;
  // 0 takes the default: a full buffer (playback) or 1 frame (capture) to start, a full
  // buffer to stop, a period as the minimum available.
  unsigned int start_threshold;
  unsigned int stop_threshold;
  unsigned int silence_threshold;
  unsigned int silence_size;
  int avail_min;
};

struct mixer;
struct mixer_ctl;
struct pcm;

struct mixer* mixer_open(unsigned int card);
void mixer_close(struct mixer* mixer);
struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* mixer, const char* name);
unsigned int mixer_ctl_get_num_values(struct mixer_ctl* ctl);
int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id);
// Integers as given (the card checks the range), booleans as 0 or 1, enumerations by index.
int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value);
// Every value of an enumeration set to the item of that text.
int mixer_ctl_set_enum_by_string(struct mixer_ctl* ctl, const char* string);

// Never NULL: a failed open gives a PCM that is not ready and holds the error text.
struct pcm* pcm_open(unsigned int card, unsigned int device, unsigned int flags, struct pcm_config* config);
int pcm_close(struct pcm* pcm);
int pcm_is_ready(struct pcm* pcm);
const char* pcm_get_error(struct pcm* pcm);
unsigned int pcm_get_buffer_size(struct pcm* pcm);
// count bytes; 0 or a negative error.
int pcm_read(struct pcm* pcm, void* data, unsigned int count);
int pcm_mmap_write(struct pcm* pcm, const void* data, unsigned int count);
// Frames the application may write (playback) or read (capture) now, and when.
int pcm_get_htimestamp(struct pcm* pcm, unsigned int* avail, struct timespec* tstamp);

#ifdef __cplusplus
}
#endif
