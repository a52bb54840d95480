// invn_cal_accel: the host board's stand-in for the accelerometer calibration tool. Each call
// appends its arguments, one line, to /data/board/invn_cal_accel and exits with the code in
// /data/board/invn_cal_accel.exit (0 when the file is missing).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
  mkdir("/data/board", 0755);
  if (FILE* f = fopen("/data/board/invn_cal_accel", "ae")) {
    for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    fputc('\n', f);
    fclose(f);
  }
  int code = 0;
  if (FILE* f = fopen("/data/board/invn_cal_accel.exit", "re")) {
    if (fscanf(f, "%d", &code) != 1) code = 0;
    fclose(f);
  }
  return code & 0xff;
}
