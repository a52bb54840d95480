// Exports of the production-test audio module "/system/lib/hw/audio.primary.kt7310.fxt.so".
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// fxt-local looks this up by name with dlsym and casts it to its own LoopTest type, so the
// compiler won't catch a changed name or signature. It passes enable 0 for types 4, 9, 6 and 5
// before starting any loop with 1.
int codec_loop_test(int type, int enable);
ssize_t in_read(void* buffer, size_t bytes, int input_flags, int mode);
ssize_t out_write_deep_buffer(const void* buffer, size_t bytes, int output_flags);
int do_input_standby(void);
int do_output_standby(void);
void codec_fm_hp_enable(int on);
int is_adev_or_adev_mixer_ctls_null(void);

#ifdef __cplusplus
}
#endif
