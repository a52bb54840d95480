// Stand-in of the platform's radio configuration program. Each run records the test
// properties it reads and the modem's answer to AT^DCID on /dev/TTYTAV40, one line each, in
// /data/board/radio_config. What it writes back is scripted: the lines NAME=VALUE of
// /data/board/radio_config.d/props are set as properties, and the files rild.cfg0 and
// rild.cfg1 there are copied to /data/kestrova/radio/. It then sets "persist.kt.test.ready"
// to "1".
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <cutils/properties.h>

namespace {

std::string prop(const char* name) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "");
  return v;
}

// The modem's answer to one command, or "" when none comes within a few seconds.
std::string ask_modem(const char* command) {
  const int fd = open("/dev/TTYTAV40", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  termios raw{};
  if (tcgetattr(fd, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
  }
  std::string answer;
  const std::string cmd = command;
  if (write(fd, cmd.data(), cmd.size()) == static_cast<ssize_t>(cmd.size())) {
    pollfd p = {fd, POLLIN, 0};
    char buf[128];
    while (answer.find("\r\n", 2) == std::string::npos && poll(&p, 1, 5000) > 0) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

}  // namespace

int main() {
  mkdir("/data/board", 0755);
  std::ostringstream line;
  for (const char* name : {"persist.sys.kt.msms", "persist.sys.kt.proj.target",
                           "persist.sys.kt.proj.rat", "ril.kt.pref.net.type",
                           "persist.sys.kt.manual.rat", "persist.radio.default.data",
                           "persist.kt.test.sim.type", "persist.kt.test.sim2.type"})
    line << name << "=" << prop(name) << " ";
  line << "DCID=" << escaped(ask_modem("AT^DCID\r"));
  std::ofstream("/data/board/radio_config", std::ios::app) << line.str() << "\n";

  std::ifstream props("/data/board/radio_config.d/props");
  for (std::string l; std::getline(props, l);) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) property_set(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str());
  }
  mkdir("/data/kestrova", 0755);
  mkdir("/data/kestrova/radio", 0755);
  for (const char* f : {"rild.cfg0", "rild.cfg1"}) {
    std::ifstream in(std::string("/data/board/radio_config.d/") + f, std::ios::binary);
    if (in) std::ofstream(std::string("/data/kestrova/radio/") + f, std::ios::binary) << in.rdbuf();
  }
  property_set("persist.kt.test.ready", "1");
  return 0;
}
