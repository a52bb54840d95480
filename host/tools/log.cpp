// log [-p PRIORITY] [-t TAG] MESSAGE...: writes one message to the board's log.
#include <android/log.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  int prio = ANDROID_LOG_INFO;
  const char* tag = "log";
  int opt;
  while ((opt = getopt(argc, argv, "p:t:")) != -1) {
    if (opt == 't') {
      tag = optarg;
    } else if (opt == 'p') {
      const char* letters = "vdiwef";
      // Setting bit 0x20 turns a capital letter into its small one, so 'W' works like 'w'. Only
      // the first character counts.
      const char* at = strchr(letters, optarg[0] | 0x20);
      if (optarg[0] == '\0' || at == nullptr) {
        fprintf(stderr, "log: bad priority '%s'\n", optarg);
        return 1;
      }
      // The letters stand in the order of the priority constants: 'w' is at index 3, which gives
      // ANDROID_LOG_WARN.
      prio = ANDROID_LOG_VERBOSE + static_cast<int>(at - letters);
    } else {
      fprintf(stderr, "usage: log [-p v|d|i|w|e|f] [-t TAG] MESSAGE...\n");
      return 1;
    }
  }
  // Without message words the text stays empty and is still written.
  std::string text;
  for (int i = optind; i < argc; ++i) {
    if (i > optind) text += ' ';
    text += argv[i];
  }
  return __android_log_write(prio, tag, text.c_str()) > 0 ? 0 : 1;
}
