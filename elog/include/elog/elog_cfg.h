// Configuration of the event-log collector: the record, the reader of its key = value file,
// the printout, the log-path check and the consistency check.
#pragma once

#include <stdint.h>

struct elog_cfg_st {
  char config_file[160];
  uint32_t open_pf, open_pfm, open_hls, open_l1, open_l2;
  char filter_pf[160], filter_pfm[160], filter_hls[160], filter_l1[160], filter_l2[160];
  char m_log_path_a[160];
  char m_log_name_format_a[24];
  char m_log_name_suffix_a[12];
  char device_at[60];
  char device_data[60];
  char intent_stop[104];
  uint32_t auto_run, app_run;
  uint32_t min_free_space;
  uint32_t log_data_info;
  uint32_t m_circle_size;
  uint32_t m_circle_files;
  uint32_t out_buffer_size, file_buffer_size;
  uint32_t log_folder_size;
  uint32_t save_type;
  char channel_trace[100], channel_tt[100], channel_pl0[100], channel_pl1[100];
  uint32_t output_pf_bin;
  uint32_t hl_print;
  char scan_path[160];  // the log path before "/elog" was appended
  uint32_t mode;
};

extern elog_cfg_st g_elog_cfg;
// Directory of the running program, ending in "/".
extern char g_elog_app_path[512];

// Exit-status sink of the collector (the exit broadcast); the program sets it.
extern void (*g_elog_status_sink)(int32_t status);
void elog_report_status(int32_t status);

// Largest count of data files or folder backups that rotation handles.
#define ELOG_MAX_ROTATION 255

void elog_cfg_defaults(void);
// Parses one configuration line into the record; returns 1 when it set a key.
int elog_cfg_apply_line(char* line);
int32_t elog_cfg_read(const char* config_path, const char* log_path_opt);
int32_t elog_cfg_check_log_path(void);
void elog_cfg_print(void);
int32_t elog_cfg_check(void);
// Fallback configuration file when the named one does not exist.
extern const char* g_elog_cfg_fallback;
