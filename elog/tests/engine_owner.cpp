// A process that owns the event-log engine with the hls channel open and does nothing else,
// for the board test of a hung-up channel (the engine ends its process then). It writes
// "open" to the file named by its argument once the channel is open.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "elog/elog_engine.h"

extern "C" const char g_dump_log_tag[] = "kt-elog";

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  elog_pc_log_list_reset();
  if (open_elog(ELOG_HLS) != 0) return 3;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "open\n", 5) != 5) return 4;
  close(fd);
  for (;;) pause();
}
