// Removal of a folder tree, shared with the radio event daemon's factory reset.
#include "dvq_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Removes name (relative to the folder parent) and, for a folder, everything below it. Works on
// descriptors, so no path grows with the depth, and never follows a symbolic link: a link is
// removed, its target left alone.
int remove_tree_at(int parent, const char* name) {
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    printf("get directory stat error: %s\n", strerror(errno));
    return -1;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return unlinkat(parent, name, 0);
  if (!S_ISDIR(st.st_mode)) {
    printf("unknow file type!\n");
    return -1;
  }
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -1;
  }
  int result = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (remove_tree_at(dirfd(dir), e->d_name) != 0) {
      result = -1;
      break;
    }
  }
  closedir(dir);
  if (result != 0) return -1;
  unlinkat(parent, name, AT_REMOVEDIR);
  return 0;
}

}  // namespace

int remove_dir_tree(const char* path) {
  if (path == nullptr) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) {
      printf("dir not exsit!\n");
      return 0;
    }
    printf("get directory stat error: %s\n", strerror(errno));
    return -1;
  }
  return remove_tree_at(AT_FDCWD, path);
}
