// iw: the host board's stand-in for the wireless tool. Every call's arguments are recorded in
// /data/board/iw, one argument a line (backslash escapes for control bytes and the backslash),
// an empty line ending the call. Fixture: /data/board/wifi/scan.txt, a scan report in iw's
// form. Understood (interface wlan0 only):
//   dev wlan0 scan               prints the fixture
//   dev wlan0 connect SSID       succeeds for an SSID the fixture lists without "Privacy "
//   dev wlan0 link               "Not connected." or the joined access point's link text
//   dev wlan0 disconnect | set type managed
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kScan[] = "/data/board/wifi/scan.txt";
const char kJoined[] = "/data/board/wifi/connected";

void record(int argc, char** argv) {
  mkdir("/data/board", 0755);
  FILE* f = fopen("/data/board/iw", "ae");
  if (f == nullptr) return;
  for (int i = 1; i < argc; ++i) {
    for (const unsigned char* p = reinterpret_cast<unsigned char*>(argv[i]); *p; ++p) {
      if (*p == '\\') fputs("\\\\", f);
      else if (*p == '\n') fputs("\\n", f);
      else if (*p < 0x20 || *p == 0x7f) fprintf(f, "\\x%02x", *p);
      else fputc(*p, f);
    }
    fputc('\n', f);
  }
  fputc('\n', f);
  fclose(f);
}

struct Ap {
  std::string bssid, ssid, freq = "2412", signal = "-50";
  bool open = true;
};

std::string after(const std::string& line, const std::string& key) {
  size_t p = line.find(key);
  return p == std::string::npos ? std::string() : line.substr(p + key.size());
}

std::vector<Ap> fixture() {
  std::vector<Ap> aps;
  std::ifstream in(kScan);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("BSS ", 0) == 0) {
      aps.emplace_back();
      std::istringstream ls(line.substr(4));
      ls >> aps.back().bssid;
      aps.back().bssid = aps.back().bssid.substr(0, 17);
      continue;
    }
    if (aps.empty()) continue;
    Ap& ap = aps.back();
    if (line.find("\tSSID: ") != std::string::npos) ap.ssid = after(line, "SSID: ");
    else if (line.find("capability: ") != std::string::npos) ap.open = line.find("Privacy ") == std::string::npos;
    else if (line.find("freq: ") != std::string::npos) ap.freq = after(line, "freq: ");
    else if (line.find("signal: ") != std::string::npos) ap.signal = after(line, "signal: ").substr(0, 3);
  }
  return aps;
}

int usage() {
  fprintf(stderr, "Usage:\tiw dev wlan0 scan | connect SSID | link | disconnect | set type managed\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  if (argc < 4 || strcmp(argv[1], "dev") != 0) return usage();
  if (strcmp(argv[2], "wlan0") != 0) {
    fprintf(stderr, "command failed: No such device (-19)\n");
    return 237;
  }
  std::string cmd = argv[3];
  if (cmd == "scan" && argc == 4) {
    std::ifstream in(kScan);
    std::cout << in.rdbuf();
    return 0;
  }
  if (cmd == "set" && argc == 6 && strcmp(argv[4], "type") == 0) return 0;
  if (cmd == "disconnect" && argc == 4) {
    unlink(kJoined);
    return 0;
  }
  if (cmd == "connect" && argc == 5) {
    for (const Ap& ap : fixture())
      if (ap.ssid == argv[4] && ap.open) {
        std::ofstream(kJoined) << ap.ssid;
        return 0;
      }
    fprintf(stderr, "command failed: Operation not supported (-95)\n");
    return 161;
  }
  if (cmd == "link" && argc == 4) {
    std::ifstream j(kJoined);
    std::string ssid((std::istreambuf_iterator<char>(j)), std::istreambuf_iterator<char>());
    for (const Ap& ap : fixture())
      if (j && ap.ssid == ssid && ap.open) {
        printf("Connected to %s (on wlan0)\n\tSSID: %s\n\tfreq: %s\n\tRX: 1200 bytes (10 packets)\n"
               "\tTX: 800 bytes (8 packets)\n\tsignal: %s dBm\n\ttx bitrate: 72.2 MBit/s MCS 7 short GI\n",
               ap.bssid.c_str(), ap.ssid.c_str(), ap.freq.c_str(), ap.signal.c_str());
        return 0;
      }
    printf("Not connected.\n");
    return 0;
  }
  return usage();
}
