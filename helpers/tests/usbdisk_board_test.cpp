// The USB disk watcher inside a board: device nodes appearing in /dev/block mount the disk at
// /data/otg, and its removal restarts the OTG service and removes the mount point.
#include "support/board_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using board_test::prop;
using board_test::read_file;
using board_test::wait_for;
using board_test::wait_prop;

namespace {

bool make_node(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool log_has(const std::string& text) {
  return read_file("/dev/log/main").find(text) != std::string::npos;
}

TEST(UsbDiskWatch, DiskWithAPartitionIsMountedAndItsRemovalCleansUp) {
  ASSERT_TRUE(wait_prop("init.svc.UsbDiskWatch", "running"));
  ASSERT_TRUE(wait_for([] { return log_has("UsbDiskWatch start"); }));

  // Another disk changes nothing.
  ASSERT_TRUE(make_node("/dev/block/sdb"));
  // The whole disk first (its mount fails on this board: no such file system), then its
  // partition, which undoes the whole-disk mount and mounts the partition.
  ASSERT_TRUE(make_node("/dev/block/sda"));
  EXPECT_TRUE(wait_for([] { return exists("/data/otg"); }));
  EXPECT_TRUE(wait_for([] { return log_has("run \"mount -t vfat /dev/block/sda /data/otg\""); }));
  ASSERT_TRUE(make_node("/dev/block/sda1"));
  EXPECT_TRUE(wait_for([] {
    return log_has("run \"mount -t vfat -o iocharset=cp936 /dev/block/sda1 /data/otg\"");
  }));
  EXPECT_TRUE(log_has("run \"umount -f /dev/block/sda\""));
  EXPECT_FALSE(log_has("sdb"));

  // Removal: the OTG service is restarted, both mounts forced off, the mount point removed.
  ASSERT_EQ(unlink("/dev/block/sda"), 0);
  EXPECT_TRUE(wait_prop("init.svc.busybox_otg", "running"));
  EXPECT_TRUE(wait_for([] { return !exists("/data/otg"); }));
  EXPECT_TRUE(log_has("run \"umount -f /dev/block/sda1\""));
  EXPECT_EQ(prop("init.svc.UsbDiskWatch"), "running");
}

}  // namespace
