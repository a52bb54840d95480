// fxt-audio: the board's speaker-test player stand-in.
//
//   fxt-audio SAMPLE_RATE FORMAT FRAME_COUNT FILE
//
// Records its arguments as one line in /data/board/fxt-audio.journal, then goes to the
// background (the caller's wait returns with 0) and plays until it is killed, its pid in
// /tmp/fxt-audio.pid. Exit 2 on a usage error or a missing sound file.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: fxt-audio SAMPLE_RATE FORMAT FRAME_COUNT FILE\n");
    return 2;
  }
  if (access(argv[4], R_OK) != 0) {
    fprintf(stderr, "fxt-audio: cannot read %s\n", argv[4]);
    return 2;
  }
  mkdir("/data/board", 0755);
  if (FILE* j = fopen("/data/board/fxt-audio.journal", "ae")) {
    fprintf(j, "%s %s %s %s\n", argv[1], argv[2], argv[3], argv[4]);
    fclose(j);
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  setsid();
  if (FILE* f = fopen("/tmp/fxt-audio.pid", "we")) {
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
  }
  for (;;) pause();
}
