// am broadcast|start ARGS...: records the call as one line in /data/board/intents.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char kDir[] = "/data/board";
const char kFile[] = "/data/board/intents";

// One argument of the line: backslash, newline and carriage return escaped so a value of any
// text keeps the record on one line.
void append_escaped(std::string* line, const char* arg) {
  for (const char* p = arg; *p; ++p) {
    if (*p == '\\') *line += "\\\\";
    else if (*p == '\n') *line += "\\n";
    else if (*p == '\r') *line += "\\r";
    else *line += *p;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (strcmp(argv[1], "broadcast") != 0 && strcmp(argv[1], "start") != 0 &&
                   strcmp(argv[1], "startservice") != 0)) {
    fprintf(stderr, "usage: am broadcast|start|startservice [INTENT ARGS...]\n");
    return 1;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    append_escaped(&line, argv[i]);
  }
  line += '\n';
  mkdir(kDir, 0755);
  int fd = open(kFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    fprintf(stderr, "am: %s: %s\n", kFile, strerror(errno));
    return 1;
  }
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "am: cannot record the intent\n");
    return 1;
  }
  if (strcmp(argv[1], "broadcast") == 0) printf("Broadcast completed: result=0\n");
  else printf("Starting: Intent\n");
  return 0;
}
