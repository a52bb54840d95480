// The driver nodes hw-sim serves: what a write does and what a read gives, per node. Kept
// apart from the FUSE plumbing so the behaviour can be tested and extended on its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hwsim {

// Where the journals and settings of the simulated hardware live.
struct Paths {
  std::string board_dir = "/data/board";   // journals
  std::string settings = "/data/board/hw-sim.conf";
};

// One served file: its place in the FUSE tree and the folder it is bound over.
struct NodeInfo {
  const char* dir;   // top folder in the FUSE tree
  const char* name;  // file name in it
};

// Folders of the FUSE tree and where each is bound in the board.
struct DirBinding {
  const char* dir;
  const char* target;
};

extern const std::vector<NodeInfo> kNodes;
extern const std::vector<DirBinding> kBindings;

// Single nodes bound over one file each (their folder in the board keeps its other files):
// node index into kNodes and the file it is bound over.
struct FileBinding {
  int node;
  const char* target;
};
extern const std::vector<FileBinding> kFileBindings;
// The FUSE folder of the file-bound nodes.
extern const char kFileNodesDir[];

class Nodes {
 public:
  explicit Nodes(Paths paths) : paths_(std::move(paths)) {}

  // Index into kNodes of "/DIR/NAME", -1 when none.
  static int find(const std::string& path);

  // Takes written bytes of node i; each complete line (and a trailing fragment) is one line.
  void write(int node, const std::string& data);
  // The text a read of node i opened now gives.
  std::string read(int node);

  // Empties what a file-bound node reads back (an open with truncation).
  void truncate(int node);
  // Whether writes to node i are refused (setting "refuse_writes NAME").
  bool refuses_writes(int node) const;

  // A setting of the settings file ("KEY VALUE" lines), or def.
  std::string setting(const std::string& key, const std::string& def) const;

 private:
  void line(int node, const std::string& text);
  void journal(const std::string& file, const std::string& text);

  Paths paths_;
  std::mutex mu_;
  std::map<unsigned, unsigned> registers_;  // codec register -> value
  std::map<int, std::string> last_value_;   // file-bound node -> last data written
  bool vbatt_pending_ = false;
};

}  // namespace hwsim
