// Stand-in of the platform's radio configuration program. Each run reads the test
// properties, asks the modem on /dev/TTYTAV40 about each card (AT^DMPCHN, AT^DUSIMR=1,
// AT^DCID, AT+CIMI, AT^DTOC), writes one result file per card to /data/kestrova/radio/ and
// the master-card and actual-RAT properties from the answers, then sets
// "persist.kt.test.ready" to "1". Each run appends one line to /data/board/radio_config (the
// test properties and the AT^DCID answers). Told through /data/board/radio_config.d/: the
// file "wrong_at" holding a run number k (from 0) makes run k write a wrong master card;
// "never_ready" makes every run end without setting the ready property.
#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <cutils/properties.h>

#include "radiocfg_expect.h"

namespace {

using radiocfg::Card;
using radiocfg::CardRat;

std::string prop(const char* name) {
  char v[PROPERTY_VALUE_MAX];
  property_get(name, v, "");
  return v;
}

int open_modem() {
  // The fake modem makes its pseudo-terminal anew after each run: wait for it.
  for (int i = 0; i < 100; ++i) {
    const int fd = open("/dev/TTYTAV40", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      termios raw{};
      if (tcgetattr(fd, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(fd, TCSANOW, &raw);
      }
      return fd;
    }
    usleep(100 * 1000);
  }
  return -1;
}

// The modem's answer to one command: read until it holds `until` and ends a line, or until
// 3 s pass without it.
std::string ask(int fd, const std::string& cmd, const char* until) {
  std::string answer;
  if (fd < 0 || write(fd, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return "";
  pollfd p = {fd, POLLIN, 0};
  char buf[128];
  for (;;) {
    const size_t at = answer.find(until);
    if (at != std::string::npos && answer.find("\r\n", at) != std::string::npos) break;
    if (answer.find("ERROR") != std::string::npos && answer.size() > 2 &&
        answer.compare(answer.size() - 2, 2, "\r\n") == 0)
      break;
    if (poll(&p, 1, 3000) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

// Number after "name: " in an answer, or fallback.
int number_after(const std::string& answer, const char* name, int fallback) {
  const size_t at = answer.find(name);
  if (at == std::string::npos) return fallback;
  return atoi(answer.c_str() + at + strlen(name));
}

std::string digits_after(const std::string& answer, const char* name) {
  const size_t at = answer.find(name);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + strlen(name); i < answer.size() && isdigit(static_cast<unsigned char>(answer[i])); ++i)
    out += answer[i];
  return out;
}

// Card locale from the subscriber identity's network code, as the project target groups them.
int locale_of(const std::string& imsi, radiocfg::Target target) {
  if (imsi.size() < 5) return radiocfg::kUnknown;
  switch (target) {
    case radiocfg::kOpen: return 6;
    case radiocfg::kCucc: return imsi.compare(0, 5, "46001") == 0 ? 4 : 5;
    case radiocfg::kCmcc:
      if (imsi.compare(0, 5, "46002") == 0) return 1;
      return imsi.compare(0, 3, "460") == 0 ? 2 : 3;
  }
  return radiocfg::kUnknown;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

int runs_so_far() {
  std::ifstream in("/data/board/radio_config");
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main() {
  mkdir("/data/board", 0755);
  const int run = runs_so_far();
  const std::string msms = prop("persist.sys.kt.msms");
  const int standby = msms.size() >= 2 && msms[0] == '2' ? 2 : 1;
  const int count = msms.size() >= 2 && msms[1] >= '1' && msms[1] <= '3' ? msms[1] - '0' : 1;
  const std::string t = prop("persist.sys.kt.proj.target");
  const radiocfg::Target target =
      t == "cmcc" ? radiocfg::kCmcc : t == "cucc" ? radiocfg::kCucc : radiocfg::kOpen;

  std::ostringstream line;
  for (const char* name : {"persist.sys.kt.msms", "persist.sys.kt.proj.target",
                           "persist.sys.kt.proj.rat", "ril.kt.pref.net.type",
                           "persist.sys.kt.manual.rat", "persist.radio.default.data",
                           "persist.kt.test.sim.type", "persist.kt.test.sim2.type"})
    line << name << "=" << prop(name) << " ";

  Card cards[2];
  std::string ids[2];
  const int fd = open_modem();
  for (int n = 0; n < standby; ++n) {
    ask(fd, "AT^DMPCHN=" + std::to_string(n) + "\r", "OK");
    const std::string usim = ask(fd, "AT^DUSIMR=1\r", "^DUSIMU:");
    const std::string dcid = ask(fd, "AT^DCID\r", "OK");
    const std::string cimi = ask(fd, "AT+CIMI\r", "OK");
    const std::string dtoc = ask(fd, "AT^DTOC\r", "OK");
    line << "DCID=" << escaped(dcid) << " ";
    Card& c = cards[n];
    c.status = number_after(usim, "^DUSIMU: ", 0);
    if (c.status != 1) continue;
    c.type = number_after(dtoc, "^DTOC: ", radiocfg::kUnknown);
    c.locale = locale_of(digits_after(cimi, "+CIMI: "), target);
    ids[n] = digits_after(dcid, "^DCID: ");
  }
  if (fd >= 0) close(fd);
  std::ofstream("/data/board/radio_config", std::ios::app) << line.str() << "\n";

  // The master card and the radio technologies.
  const bool dual = standby == 2;
  const std::string manual = prop("persist.sys.kt.manual.rat");
  const int project = radiocfg::rat_bits(prop("persist.sys.kt.proj.rat"));
  std::string master;
  CardRat master_rat;
  if (!manual.empty()) {
    master = manual[0] == '1' ? "20" : "10";
    master_rat = radiocfg::manual_rat(project, manual);
  } else {
    int m = radiocfg::choose_master(target, cards[0], cards[1], nullptr);
    if (m < 0) m = 1;
    master = radiocfg::master_text(m, dual, prop("persist.radio.default.data") == "1");
    master_rat = radiocfg::master_rat(project, master[0] == '2' ? cards[1] : cards[0], target,
                                      prop("ril.kt.pref.net.type"));
  }
  const int master_card = master[0] - '0';
  CardRat rats[3];
  std::string actual;
  for (int i = 0; i < count && i < 3; ++i) {
    if (i + 1 == master_card) rats[i] = master_rat;
    actual += (i > 0 ? "," : "") + std::to_string(rats[i].actual);
  }
  std::ifstream wrong("/data/board/radio_config.d/wrong_at");
  int wrong_at = -1;
  if (wrong >> wrong_at && wrong_at == run) master = "99";

  mkdir("/data/kestrova", 0755);
  mkdir("/data/kestrova/radio", 0755);
  for (int i = 0; i < count && i < 3; ++i) {
    const Card& c = i < 2 ? cards[i] : Card{};
    const Card& other = cards[i == 0 ? 1 : 0];
    std::ofstream f("/data/kestrova/radio/rild.cfg" + std::to_string(i));
    f << "rild.count = " << count << "\n"
      << "rild.simSlot = " << i << "\n"
      << "rild.cardStatus = " << c.status << "\n"
      << "rild.cardType = " << c.type << "\n"
      << "rild.cardLocale = " << c.locale << "\n"
      << "rild.cardID = " << (i < 2 ? ids[i] : "") << "\n"
      << "rild.rat = " << rats[i].rat << "\n"
      << "rild.actualRat = " << rats[i].actual << "\n"
      << "rild.rat.DSTMEX = " << rats[i].dstmex << "\n"
      << "rild.cs = 1\nrild.ps = 1\n";
    if (dual)
      f << "rild.cardStatus.other = " << other.status << "\n"
        << "rild.cardLocale.other = " << other.locale << "\n";
  }
  property_set("persist.sys.kt.master.card", master.c_str());
  property_set("persist.radio.kt.master.card", master.c_str());
  property_set("persist.sys.kt.actual.rat", actual.c_str());
  if (!exists("/data/board/radio_config.d/never_ready")) property_set("persist.kt.test.ready", "1");
  return 0;
}
