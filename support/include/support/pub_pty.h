// A pseudo-terminal whose slave side is published under a fixed path (the mapping name)
// through a symbolic link.
#pragma once

#include <stdint.h>

#include "support/pub_errno.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PUB_PTS_NAME_SIZE 40
#define PUB_PTS_MAPPING_NAME_SIZE 28

typedef struct pub_pty_st {
  int32_t m_ptm_fd;                                       // master; -1 (or 0 before first use) when closed
  char m_pts_name_a[PUB_PTS_NAME_SIZE];                   // slave path, zero-filled
  char m_pts_mapping_name_a[PUB_PTS_MAPPING_NAME_SIZE];   // published path, set by the caller
  int8_t is_nonblock_mode;                                // non-zero: master is non-blocking
} pub_pty_st;

// Copies name into m_pts_mapping_name_a. ERR_INVALID_PARAM for a null record or name, or a
// name that does not fit (the record is left unchanged).
int32_t pub_pty_set_mapping_name(pub_pty_st* pty, const char* name);

// Opens a new pseudo-terminal (raw master) and publishes its slave under the mapping name:
// a stale file or link there is replaced, the slave gets mode 0660 and owner 1000:1001.
// Result ERR_NONE, ERR_INVALID_PARAM or ERR_SYSCALL_FAILED. An open record is closed first.
int32_t pub_pty_open(pub_pty_st* pty);

// Removes the mapping and closes the master. ERR_FAIL for a closed record, else ERR_NONE or
// the result of pub_pty_delete_mapping (the master then stays open).
int32_t pub_pty_close(pub_pty_st* pty);

// Removes whatever is at the mapping name (nothing there is not an error).
// Result ERR_NONE, ERR_INVALID_PARAM or ERR_SYSCALL_FAILED.
int32_t pub_pty_delete_mapping(pub_pty_st* pty);

#ifdef __cplusplus
}
#endif
