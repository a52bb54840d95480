// Event-log files: header, names, rotation, writes, free space and folder backups.
#include "elog/elog_file.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "board/board_rt.h"
#include "dump/dump_log.h"
#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"

// Stores the captured stream of each log channel on disk, with one record per channel in
// g_elog_treat holding its streams, names and counters. Blocks enter through save_downlink_data,
// which checks free space from time to time and passes them to the protocol-frame output or to
// save_data_to_file. There the first bytes go to the head file and the rest through
// elog_save_limited, which fills a data file to its limit and then stops the capture or rotates. A
// record has to be reset, marked as catching and opened, in that order, before blocks are saved.
kt_elog_treat g_elog_treat[6];
uint8_t g_elog_header[5][ELOG_HEADER_SIZE];

namespace {

// The position in this table and in kTypeCodes is the channel index, so both must keep the same
// order. The code written to a header is not the index: channel 0 is written as 3, channel 1 as 1.
const char* const kFolders[5] = {"PF", "HLS", "PHY0", "PHY1", "PFM"};
const uint8_t kTypeCodes[5] = {3, 1, 2, 5, 4};
// Bytes offered to save_downlink_data since the last reset, one sum for all channels, so it is
// touched only with atomic operations.
uint32_t g_nSaveCount = 0;
uint32_t g_capture_ending = 0;  // a stop with a status was asked for in this run

void self_stop_default() { kill(getpid(), SIGTERM); }

// A macro and not a function, so that file, line and function name the place of the failure.
#define FAIL_LINE(code)                                                                      \
  log_debug_msg("FILE-%s, LINE-%d, FUNC-%s(), error_code=%d, errno=%d", __FILE__, __LINE__, \
                __func__, static_cast<int>(code), errno)

// Pads with zeros to the width the file count needs, so that names sort in index order: index 1
// gives "_01" with 3 files and "_001" with 101.
std::string index_text(uint32_t idx) {
  char buf[16];
  snprintf(buf, sizeof(buf), "_%0*u", static_cast<int>(elog_index_width(g_elog_cfg.m_circle_files)), idx);
  return buf;
}

std::string suffix_text() {
  const char* s = g_elog_cfg.m_log_name_suffix_a;
  return s[0] ? std::string(".") + s : std::string();
}

// Needs start_time to be filled in. Because that text stays the same for a whole capture, the head
// file and all its data files share one base.
std::string base_of(const kt_elog_treat* rec) {
  char buf[128];
  elog_base_name(buf, sizeof(buf), g_elog_cfg.m_log_name_format_a, rec->start_time);
  return buf;
}

// Data file of index i without the "_last" part.
std::string data_file(const kt_elog_treat* rec, uint32_t i) {
  // The sub-folder already ends in a slash. Folder "/log/PF/", base "ue_T", index 2 and suffix
  // "bin" give "/log/PF/ue_T_02.bin".
  return std::string(rec->elog_output_sub_folder) + base_of(rec) + index_text(i) + suffix_text();
}

template <size_t N>
void copy_text(char (&dst)[N], const std::string& s) {
  snprintf(dst, N, "%s", s.c_str());
}

// Either overwrites the header in place (at_start) or appends stream data behind it. The seek is
// needed on every call, since a timestamp update between two appends leaves the position just
// after the header. Returns -1 without a stream or on a failed seek, -100 on a failed write.
int32_t write_head(uint32_t index, const uint8_t* data, uint32_t len, bool at_start) {
  FILE* fp = g_elog_treat[index].head_fp;
  if (!fp) return -1;
  long pos = 0;
  int ret = at_start ? fseek(fp, 0, SEEK_SET) : fseek(fp, 0, SEEK_END);
  if (ret != 0) {
    int err = errno;
    log_debug_msg("fseek error!!! temp_ret = %lu  error:%d-%s ", static_cast<unsigned long>(pos), err,
                  strerror(err));
    return -1;
  }
  return writeFileData(fp, data, len) == 0 ? 0 : -100;
}

}  // namespace

void (*g_elog_self_stop)(void) = self_stop_default;

void elog_stop_with_status(int32_t status) {
  // Raised before the stop is requested, so that blocks arriving while the stop is under way are
  // already dropped by save_downlink_data. Only elog_treat_reset lowers it again.
  __atomic_store_n(&g_capture_ending, 1u, __ATOMIC_RELEASE);
  elog_report_status(status);
  if (g_elog_self_stop) g_elog_self_stop();
}

void elog_reset_save_count(void) { __atomic_store_n(&g_nSaveCount, 0u, __ATOMIC_RELEASE); }

// Zeroing the records also drops their stream pointers without closing them, so
// elog_close_channel_files has to run for every open channel first.
void elog_treat_reset(void) {
  __atomic_store_n(&g_capture_ending, 0u, __ATOMIC_RELEASE);
  memset(g_elog_treat, 0, sizeof(g_elog_treat));
  for (uint32_t i = 0; i < 5; ++i) {
    snprintf(g_elog_treat[i].folder, sizeof(g_elog_treat[i].folder), "%s", kFolders[i]);
    g_elog_treat[i].type_id = i;
  }
}

// Fills a fixed layout in which bytes not named here stay zero: name at 0, the number 1 at 14,
// type code at 18, UTC time text at 19, timestamp at 43, version text at 47 and end mark at 252 to
// 255. The buffer must hold ELOG_HEADER_SIZE bytes.
void elog_build_file_header(uint8_t* out, uint8_t type_code, uint32_t ts, int be, time_t now) {
  memset(out, 0, ELOG_HEADER_SIZE);
  memcpy(out, "KestrovaUeLog", 13);
  elog_put_le32(out + 14, 1);
  out[18] = type_code;
  struct tm tm;
  gmtime_r(&now, &tm);
  char t[64];
  snprintf(t, sizeof(t), "%04d-%02d-%02d,%02d:%02d:%02d.000", (tm.tm_year + 1900) % 10000,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The text has exactly 23 characters, so it fills bytes 19 to 41 without its terminator, and
  // byte 42 keeps its zero.
  memcpy(out + 19, t, strnlen(t, 23));
  if (be) {
    elog_put_be32(out + 43, ts);
  } else {
    elog_put_le32(out + 43, ts);
  }
  memcpy(out + 47, "sw version info", 15);
  const uint8_t tail[4] = {0xFF, 0xEE, 0xDD, 0xCC};
  memcpy(out + 252, tail, 4);
}

int32_t get_elog_file_header(uint32_t index, uint32_t ts) {
  if (index >= 5) {
    FAIL_LINE(-101);
    return -101;
  }
  log_debug_msg("get_elog_file_header end. type::%d timestamp:%u.", static_cast<int>(index), ts);
  // Only the HLS channel stores the timestamp big-endian: a value of 1 becomes 00 00 00 01 there
  // and 01 00 00 00 in the other channels.
  elog_build_file_header(g_elog_header[index], kTypeCodes[index], ts, index == ELOG_HLS, time(nullptr));
  log_debug_msg("get_elog_file_header end. nRtn:%d.", 0);
  return 0;
}

// Replaces the header written at open time, which carries timestamp 0. The whole header is built
// anew, so its time text changes to the current time as well; the stream data behind it is not
// touched.
int32_t update_header_file_timestamp(uint32_t index, uint32_t ts) {
  if (index > 4) {
    log_debug_msg("invalid parameter: type_id%d", static_cast<int>(index));
    return -101;
  }
  if (get_elog_file_header(index, ts) != 0) return -100;
  if (write_head(index, g_elog_header[index], ELOG_HEADER_SIZE, true) != 0) return -100;
  log_debug_msg("update_header_file_timestamp end: type_id%d", static_cast<int>(index));
  return 0;
}

uint32_t elog_index_width(uint32_t circle_files) {
  // The width follows the highest index, not the count: 100 files end at index 99 and need two
  // digits, 101 files end at 100 and need three. Zero is handled apart because the unsigned
  // subtraction would wrap.
  uint32_t v = circle_files == 0 ? 0 : circle_files - 1;
  uint32_t w = 1;
  while (v >= 10) {
    v /= 10;
    ++w;
  }
  return w < 2 ? 2 : w;
}

void elog_base_name(char* out, size_t size, const char* name, const char* start_time) {
  if (name && name[0]) {
    snprintf(out, size, "%s_%s", name, start_time);
  } else {
    snprintf(out, size, "%s", start_time);
  }
}

// Builds the names for the next data file and creates the channel folder, but opens nothing. The
// current data file carries "_last_" and a running count until rotate_output_files gives it its
// regular name. Fails with -1 unless the channel is marked as catching.
int32_t make_output_file_name(kt_elog_treat* rec) {
  if (!rec->catching) return -1;
  const elog_cfg_st& c = g_elog_cfg;
  // Set once and then kept, so that files made by later rotations still belong to the same base.
  // It is local time, unlike the UTC text in the header.
  if (!rec->start_time[0]) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    snprintf(rec->start_time, sizeof(rec->start_time), "%04d%02d%02d_%02d%02d%02d",
             (tm.tm_year + 1900) % 10000, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  log_debug_msg("m_circle_files:%d; m_log_path_a:%s; m_log_name_format_a:%s; m_log_name_suffix_a:%s;",
                static_cast<int>(c.m_circle_files), c.m_log_path_a, c.m_log_name_format_a,
                c.m_log_name_suffix_a);
  std::string folder = std::string(c.m_log_path_a) + "/" + rec->folder + "/";
  log_debug_msg("will create sub-folder:%s", folder.c_str());
  // Can block for a long time, since mkdirRecursiveEx waits between its attempts.
  int32_t ret = mkdirRecursiveEx(folder.c_str());
  if (ret != 0) return ret;
  copy_text(rec->elog_output_sub_folder, folder);
  // A name that is already set is kept, so only the first call for a fresh record chooses it.
  if (!rec->up_file[0]) copy_text(rec->up_file, folder + "log_up_data.dat");
  std::string base = base_of(rec);
  copy_text(rec->elog_output_file_head_a, folder + base + "_head.bin");
  copy_text(rec->elog_output_file_a, data_file(rec, rec->elog_output_file_circle_index) + "_last_" +
                                         std::to_string(rec->elog_output_file_circle_counts));
  log_debug_msg("elog_output_file_head_a:%s; elog_output_file_a:%s", rec->elog_output_file_head_a,
                rec->elog_output_file_a);
  log_debug_msg("elog_output_file_circle_index:%d; elog_output_file_circle_counts:%d;",
                static_cast<int>(rec->elog_output_file_circle_index),
                static_cast<int>(rec->elog_output_file_circle_counts));
  // From here on index and count describe the file after the one just named. The index stops at
  // the last slot while the count goes on: with 3 files the names use 0, 1, 2, 2, 2. With no
  // circle both stay 0.
  if (c.m_circle_files != 0) {
    if (rec->elog_output_file_circle_index + 1 < c.m_circle_files) rec->elog_output_file_circle_index++;
    rec->elog_output_file_circle_counts++;
  }
  return 0;
}

// Gives the finished data file its regular name and, once all slots are taken, moves the older
// files down by one. With 3 files the first three rotations fill _00, _01 and _02; the fourth
// deletes _00, moves _01 and _02 down and puts the finished file into _02. The stream must be
// closed before.
int32_t rotate_output_files(kt_elog_treat* rec) {
  if (!rec->catching) return -1;
  const uint32_t files = g_elog_cfg.m_circle_files;
  // Every name is built from its parts (folder, base, index, suffix): the index text may also
  // occur in the start time, so a name is never searched for it.
  std::string cur = rec->elog_output_file_a;
  uint32_t idx = rec->elog_output_file_circle_index;
  uint32_t cnt = rec->elog_output_file_circle_counts;
  // make_output_file_name has already advanced the index, so it is taken back by one. Once the
  // count reaches the number of files the index no longer moved, and it already names the right
  // slot.
  if (cnt < files && idx > 0) idx--;
  std::string regular = data_file(rec, idx);
  log_debug_msg("temp File:'%s'. regular file: '%s'\n", cur.c_str(), regular.c_str());
  std::string itext = index_text(idx);
  int pos = static_cast<int>(regular.size() - itext.size() - suffix_text().size());
  log_debug_msg("search  '%s'. from '%s' pos:%d, circle_index:%d circle_counts:%d m_circle_files:%d",
                itext.c_str(), regular.c_str(), pos, static_cast<int>(rec->elog_output_file_circle_index),
                static_cast<int>(cnt), static_cast<int>(files));
  if (cnt > files && files > 1) {
    log_debug_msg("cur_file_name: %s index_format:%s index_pos:%d count:%d", regular.c_str(), itext.c_str(),
                  pos, static_cast<int>(cnt));
    // Goes upward so that each rename empties the slot the next one fills. The oldest file is lost
    // in the first pass, and the highest slot is free at the end. A slot that is missing makes its
    // rename fail and ends the rotation with -118.
    for (uint32_t i = 0; i + 1 < files; ++i) {
      std::string lower = data_file(rec, i), upper = data_file(rec, i + 1);
      if (access(lower.c_str(), F_OK) == 0) {
        log_debug_msg("exist file %s. will del it", lower.c_str());
        if (remove(lower.c_str()) != 0) {
          int err = errno;
          log_debug_msg("remove (%s) faild errno[%d] strerror[%s]", lower.c_str(), err, strerror(err));
          return -118;
        }
      }
      log_debug_msg("rename (%d) %s => %s\r\n", static_cast<int>(i), upper.c_str(), lower.c_str());
      if (rename(upper.c_str(), lower.c_str()) != 0) {
        int err = errno;
        log_debug_msg("rename %s to %s faild errno[%d] strerror[%s]", upper.c_str(), lower.c_str(), err,
                      strerror(err));
        return -118;
      }
    }
  }
  // With a single file the loop above is skipped, and this rename itself replaces the previous
  // _00.
  if (rename(cur.c_str(), regular.c_str()) != 0) {
    int err = errno;
    log_debug_msg("rename %s to %s faild errno[%d] strerror[%s]", cur.c_str(), regular.c_str(), err,
                  strerror(err));
    return -118;
  }
  log_debug_msg("rename %s to %s success", cur.c_str(), regular.c_str());
  return 0;
}

// Existing files of the same names are emptied by the open mode. If an open fails, the streams
// opened before it stay in the record, and elog_close_channel_files has to release them.
int32_t elog_open_channel_files(uint32_t index) {
  kt_elog_treat* rec = &g_elog_treat[index];
  int32_t ret = make_output_file_name(rec);
  if (ret != 0) return ret;
  struct Item {
    FILE** fp;
    const char* name;
  } items[3] = {{&rec->head_fp, rec->elog_output_file_head_a},
                {&rec->log_fp, rec->elog_output_file_a},
                {&rec->up_fp, rec->up_file}};
  for (const Item& it : items) {
    *it.fp = fopen(it.name, "wb+");
    if (!*it.fp) {
      int err = errno;
      log_debug_msg("open file(%s) failure. error:%d-%s \n", it.name, err, strerror(err));
      return -118;
    }
  }
  // The timestamp is still 0 here; update_header_file_timestamp puts in another value later.
  // Writing the header first also reserves its place ahead of the appended data.
  get_elog_file_header(index, 0);
  return write_head(index, g_elog_header[index], ELOG_HEADER_SIZE, true);
}

// Clears each pointer after closing it, so it can be called again or after an open that got only
// part of the way.
void elog_close_channel_files(uint32_t index) {
  kt_elog_treat* rec = &g_elog_treat[index];
  FILE** fps[3] = {&rec->log_fp, &rec->head_fp, &rec->up_fp};
  for (FILE** fp : fps) {
    if (*fp) fclose(*fp);
    *fp = nullptr;
  }
}

// Looks up the stream in the record on every call, so that after a rotation the second part of a
// split block reaches the new file.
int32_t write_fixed_data(uint32_t index, const uint8_t* data, uint32_t len) {
  if (index >= 5) {
    log_debug_msg("invalid parameter: type_id%d", static_cast<int>(index));
    return -101;
  }
  if (len == 0) {
    log_debug_msg("write_fixed_data, data_len is zero, then return the function directly.");
    return 0;
  }
  if (writeFileData(g_elog_treat[index].log_fp, data, len) != 0) return -100;
  g_elog_treat[index].data_count += len;
  return 0;
}

// Has no size limit and no rotation. Unlike write_fixed_data, a length of zero is an error here,
// because writeFileData refuses it.
int32_t write_up_data(uint32_t index, const uint8_t* data, uint32_t len) {
  if (index > 4) {
    log_debug_msg("invalid parameter: type_id%d", static_cast<int>(index));
    return -101;
  }
  FILE* fp = g_elog_treat[index].up_fp;
  if (!fp) return -1;
  return writeFileData(fp, data, len);
}

int32_t save_data_to_file(const uint8_t* data, uint32_t len, uint32_t index) {
  if (!data || len == 0 || index >= 5) {
    log_debug_msg("invalid parameter.");
    return -1;
  }
  kt_elog_treat* rec = &g_elog_treat[index];
  if (!rec->log_fp) {
    log_debug_msg("fp_log_file is NULL.type_id:%d.", static_cast<int>(index));
    return -1;
  }
  if (!rec->save_extra_header_complete) {
    // The head file holds exactly the first ELOG_HEAD_DATA_LIMIT bytes of the stream: a block
    // that crosses the limit is split and its rest goes on to the data files.
    uint32_t room = ELOG_HEAD_DATA_LIMIT - rec->head_data_count;
    uint32_t part = len < room ? len : room;
    if (write_head(index, data, part, false) != 0) {
      log_debug_msg("save_extra_log_header return error, will stop logging");
      elog_stop_with_status(200);
      return -1;
    }
    rec->head_data_count += part;
    if (rec->head_data_count >= ELOG_HEAD_DATA_LIMIT) {
      rec->save_extra_header_complete = 1;
      log_debug_msg("log header save complete.size:%d.", static_cast<int>(rec->head_data_count));
    }
    if (part == len) return 0;
    data += part;
    len -= part;
  }
  return elog_save_limited(
      rec->log_fp, data, len, [index](const uint8_t* d, uint32_t n) { return write_fixed_data(index, d, n); },
      [rec]() {
        // The file is closed before it is renamed, and the new name is made only after the
        // rotation, which still needs the old one. Clearing the pointer at once means that a
        // failure in a later step leaves null, which save_data_to_file rejects.
        fclose(rec->log_fp);
        rec->log_fp = nullptr;
        int32_t ret = rotate_output_files(rec);
        if (ret == 0) ret = make_output_file_name(rec);
        if (ret == 0) {
          log_debug_msg("new output file:%s", rec->elog_output_file_a);
          rec->log_fp = fopen(rec->elog_output_file_a, "wb+");
          if (!rec->log_fp) {
            int err = errno;
            log_debug_msg("open file(%s) failure. error:%d-%s \n", rec->elog_output_file_a, err, strerror(err));
            ret = -118;
          }
        }
        return ret;
      },
      "write_fixed_data return error, will stop logging");
}

// Splits a block at the size limit of the current file. The stream fp serves only to measure the
// file before anything is written, because next_file may close it; all output goes through write.
int32_t elog_save_limited(FILE* fp, const uint8_t* data, uint32_t len,
                          const std::function<int32_t(const uint8_t*, uint32_t)>& write,
                          const std::function<int32_t()>& next_file, const char* write_fail) {
  const elog_cfg_st& c = g_elog_cfg;
  uint64_t limit = static_cast<uint64_t>(c.m_circle_size) * 1048576u;
  long flen = ftell(fp);
  if (flen < 0) flen = 0;
  // A size of 0 means no limit. A block that fills the file exactly to the limit still goes in
  // whole; only the next one causes a change of file.
  if (c.m_circle_size == 0 || static_cast<uint64_t>(flen) + len <= limit) {
    int32_t ret = write(data, len);
    if (ret != 0) {
      log_debug_msg("%s", write_fail);
      elog_stop_with_status(102);
    }
    return ret;
  }
  // With a limit of 1048576 and 1048000 bytes in the file, a block of 1000 is split into 576 and
  // 424. The narrowing loses nothing, because in this branch the room left is smaller than len.
  uint32_t fits = static_cast<uint64_t>(flen) < limit ? static_cast<uint32_t>(limit - static_cast<uint64_t>(flen)) : 0;
  // Without a circle there is no next file: the file is filled up to its limit and the capture
  // ends with status 91.
  if (c.m_circle_files == 0) {
    log_debug_msg("lFile_len:%lu data_len:%lu > file_circle_sizes:%lu, will stop logging",
                  static_cast<unsigned long>(flen), static_cast<unsigned long>(len),
                  static_cast<unsigned long>(limit));
    if (fits) write(data, fits);
    elog_stop_with_status(91);
    return -117;
  }
  log_debug_msg("will save data to next file! file_len = %ldB, m_circle_size = %dMB, while write %ldB", flen,
                static_cast<int>(c.m_circle_size), static_cast<long>(len));
  int32_t ret = 0;
  if (fits) {
    log_debug_msg("one part data's len:%d; \r\n", static_cast<int>(fits));
    ret = write(data, fits);
  }
  // Runs only if the first part was written, and the rest only if the new file is open, so no
  // later bytes are stored after a gap.
  if (ret == 0) ret = next_file();
  if (ret == 0 && len > fits) ret = write(data + fits, len - fits);
  if (ret != 0) {
    log_debug_msg("save_data_to_next_file_treat return error, will stop logging");
    elog_stop_with_status(200);
  }
  return ret;
}

// Entry point for captured blocks. Once a stop has been requested it returns 0, so callers see a
// dropped block as success and keep running until they are stopped.
int32_t save_downlink_data(const uint8_t* data, uint32_t len, uint32_t index) {
  if (!data || len == 0 || index >= 5) {
    log_debug_msg("invalid parameter.");
    return -1;
  }
  // Once the capture is ending with a status, later data is not stored, and the channel's
  // worker is not ended by an error: the orderly stop releases and closes the channel.
  if (__atomic_load_n(&g_capture_ending, __ATOMIC_ACQUIRE)) return 0;
  bool pf_out = (index == ELOG_PFM || index == ELOG_PF) && g_elog_cfg.open_pfm == 1 &&
                g_elog_cfg.output_pf_bin == 1;
  // With the protocol-frame output on, the pfm files belong to its thread, which replaces the
  // stream at each rotation: only that thread looks at it.
  if (!pf_out && !g_elog_treat[index].log_fp) {
    log_debug_msg("fp_log_file is NULL.type_id:%d.", static_cast<int>(index));
    return -1;
  }
  uint32_t count = __atomic_add_fetch(&g_nSaveCount, len, __ATOMIC_ACQ_REL);
  // The file system is queried only after this many bytes and not for each block. The sum is reset
  // only when enough space was found.
  if (count >= ELOG_SAVE_CHECK_BYTES) {
    elog_fs_info_st info;
    int32_t ret = check_free_space(g_elog_cfg.m_log_path_a, &info);
    // Too little space ends the capture with status 90, any other failed check with 200. The block
    // is dropped in both cases.
    if (ret == -120) {
      log_debug_msg(" no free space, will stop logging");
      elog_stop_with_status(90);
      return 0;
    }
    if (ret != 0) {
      log_debug_msg("check_free_space return error, will stop logging");
      elog_stop_with_status(200);
      return 0;
    }
    elog_reset_save_count();
  }
  if (pf_out) return elog_pf_output_put(data, len);
  int32_t ret = save_data_to_file(data, len, index);
  // The save may itself have requested the stop, or another channel may have done so meanwhile;
  // its error is then hidden from the caller.
  return __atomic_load_n(&g_capture_ending, __ATOMIC_ACQUIRE) ? 0 : ret;
}

int32_t get_filesystem_info(const char* path, elog_fs_info_st* info) {
  if (!path || !path[0] || !info) return -101;
  struct statvfs st;
  if (statvfs(path, &st) != 0) {
    int err = errno;
    log_debug_msg("get_filesystem_info(%s) error:%d-%s \n", path, err, strerror(err));
    errno = err;
    return -118;
  }
  uint64_t bs = st.f_bsize;
  info->m_total = static_cast<uint64_t>(st.f_blocks) * bs / 1024;
  // Counts against the blocks open to ordinary users, so blocks reserved for the superuser appear
  // as used.
  info->m_used = static_cast<uint64_t>(st.f_blocks - st.f_bavail) * bs / 1024;
  info->m_available = static_cast<uint64_t>(st.f_bavail) * bs / 1024;
  if (info->m_total == 0 || info->m_available == 0) {
    log_debug_msg("file system \"%s\" has not been mounted", path);
    return -104;
  }
  return 0;
}

int32_t check_free_space(const char* path, elog_fs_info_st* info) {
  int32_t ret = get_filesystem_info(path, info);
  if (ret != 0) return ret;
  // The setting is in megabytes and the measured values in kilobytes. A minimum of 100 becomes
  // 102400, and exactly 102400 available is already too little.
  uint64_t need = static_cast<uint64_t>(g_elog_cfg.min_free_space) * 1024;
  if (info->m_available > need) return 0;
  log_debug_msg("no free space. available = %dMB, min_free_space = %dMB",
                static_cast<int>(info->m_available / 1024), static_cast<int>(g_elog_cfg.min_free_space));
  return -120;
}

int32_t elog_mkdir_parents(const char* path) {
  std::string p = path;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  for (size_t i = 1; i <= p.size(); ++i) {
    // Acts at each slash and at the end, so "/a/b/" makes "/a" and then "/a/b". Starting at 1
    // keeps the leading slash from giving an empty name.
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    // A part that exists already is no error, which also covers another thread creating it at the
    // same moment.
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      log_debug_msg("create folder(%s) error:%d-%s \n", part.c_str(), err, strerror(err));
      // Logging may change errno, and mkdirRecursiveEx reads it after the return.
      errno = err;
      return -1;
    }
  }
  return 0;
}

// Returns at once if the path exists; otherwise makes up to 30 attempts, so a path that becomes
// writable in the meantime still succeeds. The caller's thread is held for all of that time.
int32_t mkdirRecursiveEx(const char* path) {
  if (!path || !path[0]) {
    log_debug_msg("mkdirRecursiveEx invalide parameter.");
    return -101;
  }
  if (access(path, F_OK) == 0) {
    log_debug_msg("access success for path(%s)", path);
    return 0;
  }
  int32_t ret = -118;
  long i = 1;
  for (; i <= 30; ++i) {
    log_debug_msg("(%ld/%ld)try to make dir \"%s\"", i, 30L, path);
    if (elog_mkdir_parents(path) == 0) {
      log_debug_msg("make dir \"%s\" successfully", path);
      ret = 0;
      break;
    }
    int err = errno;
    log_debug_msg("make dir \"%s\" fail: %d - %s", path, err, strerror(err));
    // No wait after the last attempt, as nothing follows it.
    if (i < 30) board::sleep_scaled_ms(10000);
  }
  if (ret != 0) {
    int err = errno;
    log_debug_msg("make dir \"%s\" fail: %d - %s, tried-times:%d.", path, err, strerror(err), 30);
  }
  log_debug_msg("create folder(%s), return:%d.", path, ret);
  return ret;
}

// Moves the whole log folder away, so it has to run before the channel files are opened below it.
// A backup count of 0 turns it off.
int32_t backup_log_folder(void) {
  uint32_t n = g_elog_cfg.log_folder_size;
  std::string path = g_elog_cfg.m_log_path_a;
  if (n == 0 || path.empty() || access(path.c_str(), F_OK) != 0) return 0;
  log_debug_msg("will backup folder:%s.", path.c_str());
  elog_shift_backups(path, "-", n);
  return 0;
}

// Works from the oldest backup to the newest, so that each target name is free before it is used.
// With n = 3 and "-" it removes log-3, then renames log-2 to log-3, log-1 to log-2 and log to
// log-1. Gaps in the series are skipped.
void elog_shift_backups(const std::string& path, const char* sep, uint32_t n) {
  std::string oldest = path + sep + std::to_string(n);
  if (dump::exists(oldest)) dump::remove_tree(oldest);
  for (uint32_t i = n; i >= 1; --i) {
    std::string from = i == 1 ? path : path + sep + std::to_string(i - 1);
    std::string to = path + sep + std::to_string(i);
    if (access(from.c_str(), F_OK) == 0) rename(from.c_str(), to.c_str());
  }
}
