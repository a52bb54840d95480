/*
 * Keeps what the simulated driver nodes remember and decides how each write changes it. Written
 * data is split into lines, and each line, by its node, stores a codec register, arms a battery
 * reading or is appended to journal files under the board folder; reads answer from the state this
 * leaves. Nodes are passed around as indexes into kNodes, which the enum, the binding tables and
 * callers share. One mutex guards the remembered state, while settings are read from their file at
 * each lookup, so an edit counts from the next one.
 */
#include "hw_nodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hwsim {

namespace {
// Each value is an index into kNodes, so both lists must keep the same order: kVibrator is 6, and
// kNodes[6] is the "vibrator" entry. A node inserted in one place only would shift the behaviour
// of those after it.
enum NodeId { kCodec, kBattery, kCodecReg, kFactoryCodecReg, kLcdBacklight, kKeypadLight, kVibrator, kTpdCalmat };

// Where a node appears in the board.
std::string board_path(int node) {
  const NodeInfo& n = kNodes[static_cast<size_t>(node)];
  for (const DirBinding& b : kBindings)
    if (std::string(b.dir) == n.dir) return std::string(b.target) + "/" + n.name;
  // Reached for the "hw_writes" nodes, whose folder has no entry in kBindings; their real paths
  // are in kFileBindings.
  return n.name;
}
}

const std::vector<NodeInfo> kNodes = {
    {"proc_driver", "codec"},
    {"proc_driver", "vexal_battery"},
    {"vexal_codec", "kt5720_reg"},
    {"0.codec", "kt5720_reg"},
    // Backlights, vibrator and touch calibration: every value written is journalled in
    // /data/board/hw-writes as "TARGET VALUE"; a read gives the last value.
    {"hw_writes", "lcd-backlight"},
    {"hw_writes", "key-pad"},
    {"hw_writes", "vibrator"},
    {"hw_writes", "tpd_calmat"},
};

const char kFileNodesDir[] = "hw_writes";

const std::vector<FileBinding> kFileBindings = {
    {kLcdBacklight, "/sys/class/leds/lcd-backlight/brightness"},
    {kKeypadLight, "/sys/class/leds/key-pad/brightness"},
    {kVibrator, "/sys/class/timed_output/vibrator/enable"},
    {kTpdCalmat, "/sys/module/tpd_setting/parameters/tpd_calmat"},
};

const std::vector<DirBinding> kBindings = {
    {"proc_driver", "/proc/driver"},
    {"vexal_codec", "/sys/devices/platform/vexal_codec"},
    {"0.codec", "/sys/devices/0.codec"},
};

int Nodes::find(const std::string& path) {
  for (size_t i = 0; i < kNodes.size(); ++i) {
    // The folder has to take part in the match because "kt5720_reg" occurs twice:
    // "/vexal_codec/kt5720_reg" gives 2 and "/0.codec/kt5720_reg" gives 3.
    if (path == std::string("/") + kNodes[i].dir + "/" + kNodes[i].name) return static_cast<int>(i);
  }
  return -1;
}

void Nodes::write(int node, const std::string& data) {
  for (const FileBinding& b : kFileBindings)
    if (b.node == node) {
      // Held for this block only: line() locks mu_ itself, and a std::mutex must not be locked
      // twice by one thread.
      std::lock_guard<std::mutex> lock(mu_);
      last_value_[node] = data;  // read back exactly as written, like the plain file it replaces
    }
  size_t start = 0;
  // "a\nb" yields "a" and "b", and "a\n" yields just "a", since start then equals the size. An
  // empty line between two newlines is passed on as empty text.
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string::npos ? data.size() : nl;
    line(node, data.substr(start, end - start));
    start = end + 1;
  }
}

std::string Nodes::read(int node) {
  std::lock_guard<std::mutex> lock(mu_);
  if (node == kCodec) {
    std::string text;
    char buf[32];
    // The map is ordered, so registers are listed by ascending number, whichever of the two
    // register nodes set them.
    for (const auto& r : registers_) {
      snprintf(buf, sizeof buf, "0x%02x 0x%02x\n", r.first, r.second);
      text += buf;
    }
    return text;
  }
  // One request gives one answer: the flag is cleared here, so a second read without a new
  // "fxt_get_vbatt" line finds nothing stored and returns empty text.
  if (node == kBattery && vbatt_pending_) {
    vbatt_pending_ = false;
    unsigned long adc = strtoul(setting("vbatt_adc", "3700").c_str(), nullptr, 10);
    return std::to_string(adc) + "\n";
  }
  auto last = last_value_.find(node);
  if (last != last_value_.end()) return last->second;
  return "";
}

// Holds mu_ throughout, journal calls included, so records of concurrent writers keep one order
// across the journal files.
void Nodes::line(int node, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  const NodeInfo& n = kNodes[node];
  // The codec and LED nodes: every line in one journal of hardware writes, "PATH VALUE".
  if (node == kCodec || node == kCodecReg || node == kFactoryCodecReg)
    journal("hw-writes", board_path(node) + " " + text);
  switch (node) {
    case kCodec:
      journal("codec", text);
      break;
    case kBattery:
      if (text == "fxt_get_vbatt") vbatt_pending_ = true;
      else journal("vexal_battery", text);
      break;
    case kCodecReg:
    case kFactoryCodecReg: {
      // "REG VALUE", both in any base strtoul takes (the tools write 0x..).
      const char* p = text.c_str();
      char* end = nullptr;
      unsigned long reg = strtoul(p, &end, 0);
      if (end != p) {
        char* end2 = nullptr;
        unsigned long val = strtoul(end, &end2, 0);
        // A register above 0xff or a missing value changes no register, though the line is still
        // journalled below. Values keep their low 16 bits: "0x10 0x12345" stores 0x2345 in
        // register 0x10.
        if (end2 != end && reg <= 0xff) registers_[static_cast<unsigned>(reg)] = static_cast<unsigned>(val & 0xffff);
      }
      for (const DirBinding& b : kBindings) {
        if (std::string(b.dir) == n.dir) journal("kt5720_reg", std::string(b.target) + "/" + n.name + " " + text);
      }
      break;
    }
    case kLcdBacklight:
    case kKeypadLight:
    case kVibrator:
    case kTpdCalmat:
      for (const FileBinding& b : kFileBindings)
        if (b.node == node) journal("hw-writes", std::string(b.target) + " " + text);
      break;
    default:
      break;
  }
}

void Nodes::journal(const std::string& file, const std::string& text) {
  mkdir(paths_.board_dir.c_str(), 0755);
  std::string path = paths_.board_dir + "/" + file;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A record that cannot be opened for is dropped without failing the node write; O_NOFOLLOW makes
  // a symbolic link at the journal's name such a case.
  if (fd < 0) return;
  std::string rec = text + "\n";
  ssize_t w = ::write(fd, rec.data(), rec.size());
  (void)w;
  close(fd);
}

void Nodes::truncate(int node) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_value_.find(node);
  // Nodes without a stored value are left alone, so truncating a codec node keeps its registers.
  if (it != last_value_.end()) it->second.clear();
}

bool Nodes::refuses_writes(int node) const {
  // "refuse_writes NAME": writes to that file-bound node fail (an unwritable node).
  std::ifstream in(paths_.settings);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream ls(l);
    std::string k, v;
    // The search goes on past lines naming other nodes, so several refuse_writes lines can be in
    // force together. Names are compared without their folder.
    if (ls >> k >> v && k == "refuse_writes" && v == kNodes[static_cast<size_t>(node)].name) return true;
  }
  return false;
}

// The first line with the key wins and its value is a single word; a key without a value is passed
// over. Takes no lock, which lets read() call it while holding mu_.
std::string Nodes::setting(const std::string& key, const std::string& def) const {
  std::ifstream in(paths_.settings);
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream ls(l);
    std::string k, v;
    if (ls >> k >> v && k == key) return v;
  }
  return def;
}

}  // namespace hwsim
