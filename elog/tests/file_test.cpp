// Event-log files: the 256-byte header, names, rotation of data files and the size limit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dump_util.h"
#include "elog/elog_cfg.h"
#include "elog/elog_engine.h"
#include "elog/elog_file.h"

namespace {

// The tests write real files in a temporary folder and check their names, sizes and contents. They
// set g_elog_cfg and the channel's record in g_elog_treat, open the files through the fixture,
// push blocks through the save functions, and flush the streams where a size or content is read
// back while they are open. Status reports and stop requests go to two recording functions, whose
// globals show whether the limit was handled silently or ended the log. A few tests need no open
// channel: they check the header, the name building, the special blocks and the folder backups.
std::vector<int32_t> g_status;
int g_stops = 0;
void record_status(int32_t s) { g_status.push_back(s); }
void record_stop() { ++g_stops; }

// Checks the header field by field at fixed offsets, including the zero bytes that end its texts:
// the 23-character time at offset 19 ends at 42, just before the time stamp at 43.
TEST(ElogHeader, FixedLayout) {
  uint8_t h[256];
  // 86400 + 3661 seconds is one day, one hour, one minute and one second after the epoch, so each
  // part of the printed time has a known value.
  elog_build_file_header(h, 1, 0x11223344, 1, 86400 + 3661);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 13), "KestrovaUeLog");
  EXPECT_EQ(h[13], 0);
  EXPECT_EQ(elog_get_le32(h + 14), 1u);
  EXPECT_EQ(h[18], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 19)), "1970-01-02,01:01:01.000");
  EXPECT_EQ(elog_get_be32(h + 43), 0x11223344u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + 47), 15), "sw version info");
  EXPECT_EQ(h[62], 0);
  EXPECT_EQ(h[251], 0);
  EXPECT_EQ(elog_get_be32(h + 252), 0xFFEEDDCCu);
  // The byte order of the time stamp depends on the channel: big-endian for 1 above, little-endian
  // for 4. The field stays at offset 43.
  elog_build_file_header(h, 4, 0x11223344, 0, 0);
  EXPECT_EQ(elog_get_le32(h + 43), 0x11223344u);
}

TEST(ElogNames, IndexWidthAndBase) {
  // The width follows the highest index, not the number of files: 100 files end at 99 and need two
  // digits, 101 end at 100 and need three. Two is the minimum, even for 0 or 1 files.
  const std::pair<uint32_t, uint32_t> widths[] = {{0, 2}, {1, 2}, {3, 2}, {100, 2}, {101, 3}, {255, 3}};
  for (auto [files, width] : widths) EXPECT_EQ(elog_index_width(files), width) << files;
  char b[64];
  elog_base_name(b, sizeof(b), "", "20260101_000000");
  EXPECT_STREQ(b, "20260101_000000");
  // A name taken from the settings must be copied as plain text; used as a format, "%s%n" would
  // read and write through arguments that do not exist.
  elog_base_name(b, sizeof(b), "%s%n", "20260101_000000");
  EXPECT_STREQ(b, "%s%n_20260101_000000");
}

// Byte o of the test stream: its MiB number and its place in it, so every file's content
// tells which part of the stream it holds.
uint8_t stream_byte(size_t o) { return static_cast<uint8_t>((o / 1048576) * 31 + o % 251); }

// A file that cannot be opened gives an empty string, so the size checks of the callers fail for
// it.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own folder and puts the configuration, channel records and counters back to
// a known state. The rotation test also calls TearDown and SetUp itself between cases, so the pair
// has to work more than once within one test.
class ElogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/elog_file_XXXXXX";
    // mkdtemp fills in the template and creates the folder, which is why the template is a
    // writable array.
    dir_ = mkdtemp(tmpl);
    elog_cfg_defaults();
    snprintf(g_elog_cfg.m_log_path_a, sizeof(g_elog_cfg.m_log_path_a), "%s/elog", dir_.c_str());
    g_elog_cfg.m_log_name_format_a[0] = '\0';
    // One unit is 1 MiB, which keeps the amount written by the rotation tests small.
    g_elog_cfg.m_circle_size = 1;
    g_status.clear();
    g_stops = 0;
    g_elog_status_sink = record_status;
    g_elog_self_stop = record_stop;
    elog_treat_reset();
  }
  void TearDown() override {
    // The files are closed before their folder is removed and before the next SetUp resets the
    // channel records that hold the streams.
    elog_close_channel_files(ELOG_HLS);
    g_elog_status_sink = nullptr;
    dump::remove_tree(dir_);
  }
  void open_hls(uint32_t files, const char* start_time = "T") {
    g_elog_cfg.m_circle_files = files;
    kt_elog_treat* rec = &g_elog_treat[ELOG_HLS];
    rec->catching = 1;
    snprintf(rec->start_time, sizeof(rec->start_time), "%s", start_time);
    written_ = 0;
    ASSERT_EQ(elog_open_channel_files(ELOG_HLS), 0);
    // With this flag at 1, data goes straight to the data file. The tests of the head file set it
    // back to 0 after opening.
    rec->save_extra_header_complete = 1;
  }
  // Writes n bytes of value v in blocks that do not line up with the size limit.
  void write_data(size_t n, uint8_t v) {
    // With 300000-byte blocks, three make 900000 bytes and the fourth crosses 1048576 after 148576
    // of its bytes, so a block has to be handled at the limit.
    std::vector<uint8_t> block(300000, v);
    while (n > 0) {
      size_t k = std::min(n, block.size());
      ASSERT_EQ(save_data_to_file(block.data(), static_cast<uint32_t>(k), ELOG_HLS), 0);
      n -= k;
    }
  }
  // Writes the test stream on up to byte `until`, in blocks that do not line up with the limit.
  void write_stream(size_t until) {
    std::vector<uint8_t> block;
    // `until` is a position in the whole stream, not a length: after a call with 1 MiB + 5, a call
    // with 2 MiB + 5 writes just one more MiB. open_hls sets the position back to 0.
    while (written_ < until) {
      size_t k = std::min(until - written_, static_cast<size_t>(300000));
      block.resize(k);
      // Content steps at each MiB: the byte at 1048576 is 31 + 149 = 180, where the plain pattern
      // would give 149. Files swapped in a rotation therefore differ in content, not just in name.
      for (size_t i = 0; i < k; ++i) block[i] = stream_byte(written_ + i);
      ASSERT_EQ(save_data_to_file(block.data(), static_cast<uint32_t>(k), ELOG_HLS), 0);
      written_ += k;
    }
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    DIR* d = opendir((dir_ + "/elog/HLS").c_str());
    // A missing folder gives an empty list, which no test expects, so it shows up as a failed
    // comparison.
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  off_t size_of(const std::string& name) {
    struct stat st;
    // A missing file gives -1, which keeps it apart from an empty one. The size comes from disk,
    // so bytes still in a stream's buffer are not counted.
    return stat((dir_ + "/elog/HLS/" + name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string dir_;
  size_t written_ = 0;
  const size_t kMiB = 1048576;
};

TEST_F(ElogFiles, OpenCreatesHeadDataAndUpFiles) {
  open_hls(3);
  EXPECT_EQ(listing(), (std::vector<std::string>{"T_00.bin_last_0", "T_head.bin", "log_up_data.dat"}));
  EXPECT_EQ(size_of("T_head.bin"), 256);
  // The modem's time stamp rewrites the header in place (big-endian on the hls channel).
  ASSERT_EQ(update_header_file_timestamp(ELOG_HLS, 0x01020304), 0);
  uint8_t h[256];
  FILE* f = fopen((dir_ + "/elog/HLS/T_head.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fread(h, 1, sizeof(h), f), sizeof(h));
  fclose(f);
  EXPECT_EQ(elog_get_be32(h + 43), 0x01020304u);
  // Still 256 bytes: the new time stamp replaced the old field and nothing was added at the end.
  EXPECT_EQ(size_of("T_head.bin"), 256);
  const uint8_t up[3] = {1, 2, 3};
  EXPECT_EQ(write_up_data(ELOG_HLS, up, 3), 0);
  EXPECT_EQ(size_of("log_up_data.dat"), 3);
}

struct RotationStep {
  std::vector<std::pair<std::string, int>> files;  // data file name, MiB of the stream (-1: tail)
};

struct RotationCase {
  uint32_t files;
  std::vector<RotationStep> steps;  // after 1, 2, ... full data files and a few bytes more
};

// With a limit of three, up to three full files are kept beside the one being written. When a
// fourth fills up, the oldest is dropped and the others move down one index, so _00 then holds MiB
// 1 of the stream. The number after "last_" counts the files filled so far and keeps rising when
// the index stops at the highest one.
TEST_F(ElogFiles, RotationKeepsTheNewestFilesUnderTheirNames) {
  // The start time holds "_01", which is also an index text: names are built, never searched.
  const std::string b = "elog_20260101_010203";
  const RotationCase cases[] = {
      {3,
       {{{{b + "_00.bin", 0}, {b + "_01.bin_last_1", -1}}},
        {{{b + "_00.bin", 0}, {b + "_01.bin", 1}, {b + "_02.bin_last_2", -1}}},
        {{{b + "_00.bin", 0}, {b + "_01.bin", 1}, {b + "_02.bin", 2}, {b + "_02.bin_last_3", -1}}},
        {{{b + "_00.bin", 1}, {b + "_01.bin", 2}, {b + "_02.bin", 3}, {b + "_02.bin_last_4", -1}}}}},
      {1,
       {{{{b + "_00.bin", 0}, {b + "_00.bin_last_1", -1}}},
        {{{b + "_00.bin", 1}, {b + "_00.bin_last_2", -1}}}}},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.files);
    // SetUp has already run once for the test, so its folder is removed first; each case then
    // starts in an empty one.
    TearDown();
    SetUp();
    // Has to come after SetUp, which clears the name format, and before the files are opened under
    // that name.
    snprintf(g_elog_cfg.m_log_name_format_a, sizeof(g_elog_cfg.m_log_name_format_a), "elog");
    open_hls(c.files, "20260101_010203");
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE(step);
      // The 5 extra bytes push the stream past the limit, so the rotation has happened and the new
      // file is not empty.
      write_stream((step + 1) * kMiB + 5);
      // The tail of the stream may still be in the buffer of the current file, where reading it
      // from disk would miss it.
      fflush(g_elog_treat[ELOG_HLS].log_fp);
      std::vector<std::string> want = {b + "_head.bin", "log_up_data.dat"};
      for (const auto& f : c.steps[step].files) want.push_back(f.first);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(listing(), want);
      for (const auto& [name, mib] : c.steps[step].files) {
        // A tail of -1 stands for the 5 bytes after the last full MiB: in step 1 it starts at 2
        // MiB.
        size_t from = mib < 0 ? (step + 1) * kMiB : static_cast<size_t>(mib) * kMiB;
        size_t len = mib < 0 ? 5 : kMiB;
        std::string got = read_all(dir_ + "/elog/HLS/" + name);
        ASSERT_EQ(got.size(), len) << name;
        for (size_t k = 0; k < len; ++k) {
          if (static_cast<uint8_t>(got[k]) != stream_byte(from + k)) {
            ADD_FAILURE() << name << " differs at " << k;
            break;
          }
        }
      }
    }
    // Rotation is normal running, so it must report no status.
    EXPECT_TRUE(g_status.empty());
  }
}

TEST_F(ElogFiles, UnlimitedSizeKeepsOneGrowingFile) {
  // A size of 0 turns the limit off, so the three files allowed by open_hls never come into use.
  g_elog_cfg.m_circle_size = 0;
  open_hls(3);
  write_stream(3 * kMiB + 1);
  fflush(g_elog_treat[ELOG_HLS].log_fp);
  EXPECT_EQ(listing(), (std::vector<std::string>{"T_00.bin_last_0", "T_head.bin", "log_up_data.dat"}));
  EXPECT_EQ(size_of("T_00.bin_last_0"), static_cast<off_t>(3 * kMiB + 1));
  EXPECT_TRUE(g_status.empty());
}

// With 0 files there is nothing to rotate into. Of the 100 bytes, 5 still fit and fill the file to
// exactly 1 MiB; the other 95 are not stored, and the call returns -117 with one status 91 and one
// stop request.
TEST_F(ElogFiles, NoRotationFillsToTheLimitAndStops) {
  open_hls(0);
  write_data(kMiB - 5, 1);
  std::vector<uint8_t> more(100, 2);
  EXPECT_EQ(save_data_to_file(more.data(), 100, ELOG_HLS), -117);
  EXPECT_EQ(g_status, std::vector<int32_t>{91});
  EXPECT_EQ(g_stops, 1);
  fflush(g_elog_treat[ELOG_HLS].log_fp);
  EXPECT_EQ(size_of("T_00.bin_last_0"), static_cast<off_t>(kMiB));
}

TEST_F(ElogFiles, DownlinkAfterAStopStoresNothingAndKeepsTheChannel) {
  open_hls(0);
  std::vector<uint8_t> fill(kMiB - 5, 1), more(100, 2);
  ASSERT_EQ(save_downlink_data(fill.data(), static_cast<uint32_t>(fill.size()), ELOG_HLS), 0);
  // The stop with status 91 is no error for the channel's worker.
  EXPECT_EQ(save_downlink_data(more.data(), 100, ELOG_HLS), 0);
  // A further block after the stop is taken without an error, and the single status below shows it
  // is not reported again.
  EXPECT_EQ(save_downlink_data(more.data(), 100, ELOG_HLS), 0);
  EXPECT_EQ(g_status, std::vector<int32_t>{91});
  fflush(g_elog_treat[ELOG_HLS].log_fp);
  EXPECT_EQ(size_of("T_00.bin_last_0"), static_cast<off_t>(kMiB));
}

TEST_F(ElogFiles, HeadFileTakesTheFirstBytes) {
  open_hls(2);
  g_elog_treat[ELOG_HLS].save_extra_header_complete = 0;
  std::vector<uint8_t> d(1000, 9);
  ASSERT_EQ(save_data_to_file(d.data(), 1000, ELOG_HLS), 0);
  // The 256 header bytes plus the 1000 data bytes; the data file exists but stays empty until the
  // head has its share.
  EXPECT_EQ(size_of("T_head.bin"), 1256);
  EXPECT_EQ(size_of("T_00.bin_last_0"), 0);
}

TEST_F(ElogFiles, BlockCrossingTheHeadSizeIsSplit) {
  open_hls(2);
  g_elog_treat[ELOG_HLS].save_extra_header_complete = 0;
  // 5 MiB in 300000-byte blocks: the last one crosses the head size.
  write_stream(5 * kMiB + 1000);
  fflush(g_elog_treat[ELOG_HLS].log_fp);
  fflush(g_elog_treat[ELOG_HLS].head_fp);
  ASSERT_EQ(size_of("T_head.bin"), static_cast<off_t>(256 + ELOG_HEAD_DATA_LIMIT));
  ASSERT_EQ(size_of("T_00.bin_last_0"), 1000);
  std::string head = read_all(dir_ + "/elog/HLS/T_head.bin");
  std::string data = read_all(dir_ + "/elog/HLS/T_00.bin_last_0");
  // Past the 256-byte header, the two files joined must give the stream without a gap or a repeat
  // at the split.
  std::string stream = head.substr(256) + data;
  for (size_t k = 0; k < stream.size(); ++k) {
    if (static_cast<uint8_t>(stream[k]) != stream_byte(k)) {
      ADD_FAILURE() << "stream differs at " << k;
      break;
    }
  }
}

TEST_F(ElogFiles, SpecialBlocksGoToTheirFilesAndRotateIntoBackups) {
  g_elog_cfg.m_circle_files = 1;
  // The folder carries its own slash at the end, since the file names are added to it directly.
  std::string folder = dir_ + "/";
  snprintf(g_elog_treat[ELOG_PFM].elog_output_sub_folder, sizeof(g_elog_treat[ELOG_PFM].elog_output_sub_folder),
           "%s", folder.c_str());
  elog_pf_special_reset();
  std::vector<uint8_t> block(kMiB - 4, 0x11), tail(14, 0x22);
  // 1048572 bytes leave room for 4 more. Of the 14 that follow, 4 fill the file, which becomes
  // ip_data.bin.1, and 10 go into a new ip_data.bin.
  ASSERT_EQ(save_data_to_pf_file(block.data(), static_cast<uint32_t>(block.size()), 1, 437), 0);
  ASSERT_EQ(save_data_to_pf_file(tail.data(), static_cast<uint32_t>(tail.size()), 1, 437), 0);
  // The last argument selects the file: 437 went to ip_data.bin, while 5 goes to binary_data.bin
  // with its own size.
  ASSERT_EQ(save_data_to_pf_file(tail.data(), 3, 1, 5), 0);
  // Closing writes out what is still buffered, so the sizes read below are complete.
  elog_pf_special_close();
  struct stat st;
  ASSERT_EQ(stat((folder + "ip_data.bin.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kMiB));
  ASSERT_EQ(stat((folder + "ip_data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  ASSERT_EQ(stat((folder + "binary_data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_TRUE(g_status.empty());
}

// Each backup moves the current folder to "-1" and shifts the older ones up by one. With a limit
// of 3, the folder of run 0 reaches "-3" after run 2 and is removed in run 3, which is when the
// link inside it matters.
TEST_F(ElogFiles, FolderBackupsKeepTheLastRunsAndRemoveNoLinkTarget) {
  g_elog_cfg.log_folder_size = 3;
  std::string p = g_elog_cfg.m_log_path_a;
  // The first run's folder holds a link to a folder outside: removing the backup removes the
  // link, never what it points to.
  std::string outside = dir_ + "/outside";
  ASSERT_EQ(elog_mkdir_parents(outside.c_str()), 0);
  std::ofstream(outside + "/keep").close();
  for (int run = 0; run < 5; ++run) {
    // The backup takes the log folder away, so each run has to create it again.
    ASSERT_EQ(elog_mkdir_parents(p.c_str()), 0);
    std::ofstream(p + "/r" + std::to_string(run)).close();
    if (run == 0) {
      ASSERT_EQ(symlink(outside.c_str(), (p + "/link").c_str()), 0);
    }
    ASSERT_EQ(backup_log_folder(), 0);
  }
  EXPECT_FALSE(dump::exists(p));
  // After five runs, the three newest remain: r4 in "-1", r3 in "-2" and r2 in "-3". The marker
  // files show which run each folder came from.
  const std::pair<const char*, const char*> kept[] = {{"-1", "/r4"}, {"-2", "/r3"}, {"-3", "/r2"}};
  for (const auto& [suffix, file] : kept) EXPECT_TRUE(dump::exists(p + suffix + file)) << suffix;
  EXPECT_FALSE(dump::exists(p + "-4"));
  EXPECT_TRUE(dump::exists(outside + "/keep"));
}

}  // namespace
