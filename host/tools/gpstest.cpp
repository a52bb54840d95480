// Stand-in of the platform's GPS test program. Each call is recorded, its arguments joined by
// blanks, one line in /data/board/gpstest; what it prints comes from /data/board/gpstest.conf,
// whose lines are "COMMAND TEXT" (COMMAND: check, start, stop or search). A command without
// a line prints nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + std::string(argv[i]);
  mkdir("/data/board", 0755);
  int fd = open("/data/board/gpstest", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    std::string line = call + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
  if (argc < 2) return 0;
  std::ifstream conf("/data/board/gpstest.conf");
  std::string line;
  const std::string cmd = argv[1];
  while (std::getline(conf, line)) {
    if (line.compare(0, cmd.size(), cmd) == 0 && line.size() > cmd.size() && line[cmd.size()] == ' ') {
      std::cout << line.substr(cmd.size() + 1) << "\n";
      break;
    }
  }
  return 0;
}
