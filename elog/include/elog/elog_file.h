// Event-log files of the collector: per-channel folders, the 256-byte file header, file
// names and rotation, the writes with their size and free-space limits, folder backups.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <functional>
#include <string>
#include <utility>

#define ELOG_HEADER_SIZE 256
#define ELOG_HEAD_DATA_LIMIT 5242880u
#define ELOG_SAVE_CHECK_BYTES 1024000u

struct kt_elog_treat {
  char folder[20];
  FILE* log_fp;
  FILE* head_fp;
  char elog_output_file_a[256];
  char elog_output_file_head_a[256];
  uint32_t elog_output_file_circle_index;
  uint32_t elog_output_file_circle_counts;
  char start_time[48];
  uint32_t catching;
  uint32_t type_id;
  FILE* up_fp;
  char up_file[256];
  uint32_t save_extra_header_complete;
  uint32_t head_data_count;
  uint32_t data_count;
  char elog_output_sub_folder[256];
};

struct elog_fs_info_st {
  uint64_t m_total;
  uint64_t m_used;
  uint64_t m_available;
};

extern kt_elog_treat g_elog_treat[6];
extern uint8_t g_elog_header[5][ELOG_HEADER_SIZE];

// Ends the capture with an exit status: the status is reported, then the process asks itself
// to stop (SIGTERM); tests replace the second step.
extern void (*g_elog_self_stop)(void);
void elog_stop_with_status(int32_t status);

void elog_treat_reset(void);
// Pure header builder: type code, modem time stamp (big-endian when be), UTC time `now`.
void elog_build_file_header(uint8_t* out, uint8_t type_code, uint32_t ts, int be, time_t now);
int32_t get_elog_file_header(uint32_t index, uint32_t ts);
int32_t update_header_file_timestamp(uint32_t index, uint32_t ts);
// Digits of the data-file index for a count of data files.
uint32_t elog_index_width(uint32_t circle_files);
// Base of the file names: "<name>_<start time>" or the start time alone.
void elog_base_name(char* out, size_t size, const char* name, const char* start_time);
int32_t make_output_file_name(kt_elog_treat* rec);
int32_t rotate_output_files(kt_elog_treat* rec);
// Builds the names and creates the three files of a channel, with the header (time stamp 0).
int32_t elog_open_channel_files(uint32_t index);
void elog_close_channel_files(uint32_t index);
// The engine's downlink handler. After a stop with a status it stores nothing more and
// returns 0, so the channel stays open for the orderly stop.
int32_t save_downlink_data(const uint8_t* data, uint32_t len, uint32_t index);
int32_t save_data_to_file(const uint8_t* data, uint32_t len, uint32_t index);
// Appends to a size-limited file: within elog.circle.size it writes all; beyond it either
// fills the file to the limit and stops the capture (elog.circle.files 0) or fills it, moves
// on with next_file and writes the rest there.
int32_t elog_save_limited(FILE* fp, const uint8_t* data, uint32_t len,
                          const std::function<int32_t(const uint8_t*, uint32_t)>& write,
                          const std::function<int32_t()>& next_file, const char* write_fail);
int32_t write_fixed_data(uint32_t index, const uint8_t* data, uint32_t len);
int32_t write_up_data(uint32_t index, const uint8_t* data, uint32_t len);
int32_t get_filesystem_info(const char* path, elog_fs_info_st* info);
int32_t check_free_space(const char* path, elog_fs_info_st* info);
int32_t mkdirRecursiveEx(const char* path);
// One attempt at creating path and its missing parents (mode 0777); 0 or -1.
int32_t elog_mkdir_parents(const char* path);
int32_t backup_log_folder(void);
// Removes path<sep>n, then renames path<sep>(i-1) (path itself for i = 1) to path<sep>i for
// i = n down to 1.
void elog_shift_backups(const std::string& path, const char* sep, uint32_t n);
void elog_reset_save_count(void);

// ---- Protocol-frame output of the pfm channel (pf_output.cpp) ------------------------------
#define ELOG_PF_RING_SIZE 393216u
#define ELOG_PF_CHUNK 20480u

// Splits the pfm stream frame by frame. Message head: 0xB9, data type at 6, payload length
// at 7-8 (big-endian). A data-type-17 payload starts with a 10-byte block head (module id at
// 4-7, big-endian; kind at 9, 0 special). Pieces go to the sink: (data, length, special,
// module id) -> 0 or an error. Bytes may arrive in pieces of any size.
class ElogPfSplitter {
 public:
  using Sink = std::function<int32_t(const uint8_t*, uint32_t, int, uint32_t)>;
  explicit ElogPfSplitter(Sink sink) : sink_(std::move(sink)) { reset(); }
  void reset();
  // Takes the next bytes of the stream; 0, or -1 when the sink failed.
  int32_t feed(const uint8_t* data, uint32_t len);
  // Bytes of a head not yet complete: they are lost when the stream ends here.
  uint32_t pending() const { return (phase_ == 1 || phase_ == 2) ? have_ : 0; }
  uint8_t phase() const { return phase_; }

 private:
  int32_t save(const uint8_t* d, uint32_t n, int special, const char* fail);
  // Moves input into the head until it holds `upto` bytes; true once it does.
  bool collect_head(uint32_t upto, const uint8_t** data, uint32_t* len);
  Sink sink_;
  uint8_t head_[19];  // message head (9) and block head (10), saved together
  uint32_t have_;     // head bytes collected
  uint32_t load_len_;
  uint32_t receiving_len_;
  uint8_t msg_type_;
  uint32_t module_id_;
  uint8_t phase_;  // 1 message head, 2 block head, 3 plain, 4 special block, 5 plain block
};

int32_t elog_pf_output_start(void);
void elog_pf_output_stop(void);
int elog_pf_output_running(void);
// Producer side: queues a downlink block of the pfm channel (dropped whole when no room).
int32_t elog_pf_output_put(const uint8_t* data, uint32_t len);
int32_t save_data_to_pf_file(const uint8_t* data, uint32_t len, int special, uint32_t module_id);
int32_t openPfSpecialLogFile(uint32_t byte_type);
void elog_pf_special_reset(void);
void elog_pf_special_close(void);
// The collector finished starting: the output thread waits for this (set it, then wake the
// thread with elog_pf_output_wake).
extern uint32_t g_elog_started;
void elog_pf_output_wake(void);
