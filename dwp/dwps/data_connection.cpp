// Data connection of dwps: the local requests (connect mode, data state, APN profiles), the
// data-call dispatchers and converters, the network properties and commands.
#include <android/log.h>
#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "apn_profile.h"
#include "dwps.h"

// Answers local client requests about connect mode, data state and APN profiles, and translates
// data calls between client records and parcels. handleLocalRequest reads a record and replies
// itself, while the dispatch functions fill a parcel and the response functions turn its answer
// into client bytes. They share the followed call under s_callMutex and the profile file under
// s_apnFileMutex. Data-call answers update that call first, then the net properties, and in some
// cases routes, DNS and a broadcast. A set profile's password stays in the file, and
// dispatchDataCall joins it with the property.
extern char** environ;

using android::Parcel;
using dwp::RecordCursor;
using dwp::RecordWriter;

namespace dwps {

namespace {

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kLogTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kLogTag, __VA_ARGS__)

constexpr const char* kApnFile = "/data/kestrova/apn_config.cfg";
constexpr const char* kApnDir = "/data/kestrova";
constexpr const char* kApnSeedFile = "/system/etc/apn_config.cfg";
// Survives a reboot, as persist properties do, and is written with an empty password field.
constexpr const char* kProfileProperty = "persist.sys.apn.profile";
constexpr const char* kConnectModeProperty = "persist.sys.ps.connect_mode";
// The carrier's default APN name and APN credential.
constexpr const char* kDefaultApnProperty = "ro.dwps.apn.default_name";
constexpr const char* kDefaultCredentialProperty = "ro.dwps.apn.default_credential";
// Fallbacks for when the two ro.dwps properties are unset or empty.
constexpr const char* kDefaultApn = "kvnet";
constexpr const char* kDefaultCredential = "guest";
// Longest profile file read (bytes, terminator excluded).
constexpr size_t kApnFileMax = 16383;
constexpr mode_t kApnFileMode = 0600;

// A cid of 0 means that no call is followed; findFollowedEntry then picks the first active entry
// instead of matching a cid.
struct FollowedCall {
  int32_t cid = 0;
  int32_t active = 0;
  std::string ifname;
  std::string address;
  std::string dns;
};

// Guards s_call. It is not recursive, so follow and resetFollowedCall, which lock it themselves,
// must be called without it held.
std::mutex s_callMutex;
FollowedCall s_call;
// Held by callers across loadApnText, and in setApnProfile across the whole load, rewrite and
// possible restore.
std::mutex s_apnFileMutex;

NetworkCommandRunner s_runner = runNetworkCommand;

// ---- properties ----

std::string getProp(const char* key, const char* def) {
  char v[PROPERTY_VALUE_MAX] = "";
  // property_get copies def when the property is missing or empty, so an empty property can't be
  // told from an unset one.
  property_get(key, v, def);
  return v;
}

bool setProp(const char* key, const std::string& value) {
  if (value.size() < PROPERTY_VALUE_MAX && property_set(key, value.c_str()) == 0) return true;
  LOGE("property %s not set (%d bytes)", key, static_cast<int>(value.size()));
  return false;
}

CurrentProfile currentProfile() {
  return parseCurrentProfile(getProp(kProfileProperty, ""),
                             getProp(kDefaultApnProperty, kDefaultApn),
                             getProp(kDefaultCredentialProperty, kDefaultCredential));
}

// ---- the profile file ----

bool readFile(const char* path, size_t max, std::string* out, bool* tooLong) {
  *tooLong = false;
  out->clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Reading goes on until the limit is passed, so a file of exactly max bytes is accepted and
    // one byte more sets tooLong. The text is then cut to max bytes while the function still
    // returns true, so callers must check both results.
    if (out->size() > max) {
      *tooLong = true;
      out->resize(max);
      break;
    }
  }
  ::close(fd);
  // The text ends at its first zero byte, as a C string would.
  size_t z = out->find('\0');
  if (z != std::string::npos) out->resize(z);
  return true;
}

// Writes the whole file under a temporary name and renames it, so no partial file is left.
// The file gets exactly mode, whatever the umask or an earlier temporary file had.
bool writeFileAtomic(const char* path, const std::string& text, mode_t mode) {
  std::string tmp = std::string(path) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  if (::fchmod(fd, mode) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data must reach storage before the rename; otherwise a crash could leave the final name on
  // an empty or partial file.
  bool ok = done == text.size() && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The profile file, seeded from the default copy when missing; false when neither exists.
// It holds passwords: only the daemon's own user may read it.
bool ensureApnFile() {
  if (::access(kApnFile, F_OK) == 0) {
    ::chmod(kApnFile, kApnFileMode);
    return true;
  }
  std::string seed;
  bool tooLong = false;
  // A seed over the limit is refused, since copying it would store a truncated profile file.
  if (!readFile(kApnSeedFile, kApnFileMax, &seed, &tooLong) || tooLong) {
    LOGE("apn profile file %s missing and no usable default %s", kApnFile, kApnSeedFile);
    return false;
  }
  ::mkdir(kApnDir, 0770);
  if (!writeFileAtomic(kApnFile, seed, kApnFileMode)) {
    LOGE("cp %s %s failed errno=%d", kApnSeedFile, kApnFile, errno);
    return false;
  }
  return true;
}

// The file text (empty when there is none); false when it is longer than the daemon reads.
bool loadApnText(std::string* text) {
  ensureApnFile();
  bool tooLong = false;
  if (!readFile(kApnFile, kApnFileMax, text, &tooLong)) text->clear();
  if (tooLong) LOGE("apn profile file %s longer than %d bytes", kApnFile, (int)kApnFileMax);
  return !tooLong;
}

// ---- answers ----

void answerLocal(int fd, int32_t id, int32_t serial, int32_t error,
                 const std::vector<int32_t>& ints, const std::string* text = nullptr) {
  std::vector<uint8_t> out(dwp::kRecordBufferSize);
  RecordWriter w = dwp::record_writer(out.data(), out.size(), 4, dwp::kDaemonStringBound);
  dwp::writer_put_int(&w, id);
  dwp::writer_put_int(&w, serial);
  dwp::writer_put_int(&w, error);
  dwp::writer_put_int(&w, static_cast<int32_t>(ints.size() + (text ? 1 : 0)));
  for (int32_t v : ints) dwp::writer_put_int(&w, v);
  if (text != nullptr) dwp::writer_put_string(&w, text->data(), text->size());
  // A payload that did not fit is replaced by a generic error with the same id and serial. The
  // second call carries no integers or text, so it needs far less room.
  if (w.failed) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  dwp::finish_response(out.data(), w.len);
  onDwpcCommandResponse(fd, out.data(), w.len);
}

void broadcastInt(int32_t id, int32_t serial, int32_t value, const char* logFormat) {
  uint8_t out[24];
  dwp::put_response_header(out, id, serial, 0, 1);
  dwp::put_le32(out + 20, value);
  dwp::finish_response(out, sizeof(out));
  for (auto& slot : s_clientSlots) {
    int fd = slot.load();
    if (fd == 0) continue;
    if (logFormat != nullptr) LOGD(logFormat, fd);
    onDwpcCommandResponse(fd, out, sizeof(out));
  }
}

bool readClientString(RecordCursor* c, std::string* out) {
  // Room for 19 characters and the terminator, matching the limit in apnValueValid.
  char buf[kApnStringMax];
  buf[0] = '\0';
  if (dwp::cursor_string(c, buf, sizeof(buf)) != 0) return false;
  *out = buf;
  return true;
}

// The current profile's property text. Every process may read properties, so the password
// field stays empty: the data call takes the password from the profile's file record.
std::string profileProperty(int index, const std::string& label, const std::string& apn,
                            const std::string& user, const std::string& protocol) {
  return formatCurrentProfile(index, label, apn, user, "", protocol);
}

bool profileFits(const std::string& profile, const char* logName) {
  if (profile.size() < PROPERTY_VALUE_MAX) return true;
  LOGE("multiRequstNotify %s profile of %d bytes does not fit the property, nothing changed",
       logName, static_cast<int>(profile.size()));
  return false;
}

bool setCurrentProfile(const std::string& profile, const char* logName) {
  if (!setProp(kProfileProperty, profile)) return false;
  LOGD("multiRequstNotify %s networksetting=%s", logName, profile.c_str());
  return true;
}

// The file record a current profile index stands for: 1 to 5 their own, any other record 1.
ApnRecord recordForIndex(const std::string& text, int index) {
  std::string records[kApnRecords];
  splitApnRecords(text, records);
  // Index 3 gives records[2]; 0 or 7 gives records[0]. A missing record parses to empty fields
  // with hasProtocol false.
  return parseApnRecord(records[index >= 1 && index <= kApnRecords ? index - 1 : 0]);
}

// ---- local requests ----

void setConnectMode(int fd, int32_t id, int32_t serial, RecordCursor* c) {
  int32_t count = 0;
  int32_t mode = -1;
  if (dwp::cursor_int(c, &count) != 0 || count < 1 || dwp::cursor_int(c, &mode) != 0) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  // The requester gets its answer before the change is broadcast to the clients.
  answerLocal(fd, id, serial, 0, {});
  if (mode == 0 || mode == 1) setProp(kConnectModeProperty, mode == 0 ? "0" : "1");
  broadcastInt(dwp::DWP_UNSOL_CONNECT_MODE_CHANGED, serial, mode, nullptr);
}

void setApnProfile(int fd, int32_t id, int32_t serial, RecordCursor* c) {
  int32_t count = 0;
  int32_t index = 0;
  int32_t protocol = 2;
  std::string label, user, password, apn;
  bool ok = dwp::cursor_int(c, &count) == 0 && dwp::cursor_int(c, &index) == 0 &&
            readClientString(c, &label) && readClientString(c, &user) &&
            readClientString(c, &password) && readClientString(c, &apn);
  // A count other than 6 does not fail the request: the sixth value is left unread and protocol 2
  // stands for IPV4V6.
  if (ok && count != 6) {
    LOGE("multiRequstNotify DWP_REQUEST_SET_APN_PROFILE err num=%d", count);
    protocol = 2;
  } else if (ok && dwp::cursor_int(c, &protocol) != 0) {
    ok = false;
  }
  // Separators inside a value would shift the fields on the next parse of the file or property.
  ok = ok && apnValueValid(label) && apnValueValid(user) && apnValueValid(password) &&
       apnValueValid(apn);
  // The password lives in the file record only, so a profile needs a record of its own.
  ok = ok && index >= 1 && index <= kApnRecords;
  if (!ok) {
    LOGE("multiRequstNotify DWP_REQUEST_SET_APN_PROFILE bad parameters, nothing changed");
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  const char* logName = "DWP_REQUEST_SET_APN_PROFILE";
  std::string profile = profileProperty(index, label, apn, user, protocolText(protocol));
  // Checked before the lock and the write, so a refusal leaves file and property as they were.
  if (!profileFits(profile, logName)) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  // Held until the function returns, so no other request can load the file between the rewrite and
  // a possible restore, and two sets cannot overwrite each other's record.
  std::lock_guard<std::mutex> lock(s_apnFileMutex);
  std::string text;
  // A file over the limit was cut while loading; writing it back would lose its end, so the
  // request fails.
  if (!loadApnText(&text)) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  std::string records[kApnRecords];
  splitApnRecords(text, records);
  // Replaces one slot, index 2 being records[1], and keeps the others as text. joinApnRecords
  // writes five terminators even for empty records, so a short or empty file becomes a full
  // five-record file here.
  records[index - 1] = formatApnRecord(index, label, user, password, apn, protocol);
  ::mkdir(kApnDir, 0770);
  if (!writeFileAtomic(kApnFile, joinApnRecords(records), kApnFileMode)) {
    LOGE("multiRequstNotify %s write %s failed errno=%d", logName, kApnFile, errno);
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  // The property goes last because the file can be restored from text, which still holds the old
  // contents.
  if (!setCurrentProfile(profile, logName)) {
    // Without the property the file change would stand alone: take it back.
    if (!writeFileAtomic(kApnFile, text, kApnFileMode))
      LOGE("multiRequstNotify %s restore %s failed errno=%d", logName, kApnFile, errno);
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  answerLocal(fd, id, serial, 0, {});
}

void setCurrentApnProfile(int fd, int32_t id, int32_t serial, RecordCursor* c) {
  int32_t count = 0;
  int32_t index = 0;
  if (dwp::cursor_int(c, &count) != 0 || count < 1 || dwp::cursor_int(c, &index) != 0) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s_apnFileMutex);
    loadApnText(&text);
  }
  ApnRecord r = recordForIndex(text, index);
  const char* logName = "DWP_REQUEST_SET_CURRENT_APN_PROFILE";
  // The property keeps the index as asked even when recordForIndex fell back to record 1. With
  // index 7 it starts with "7," and holds record 1's values; dispatchDataCall maps 7 the same way,
  // so the password comes from that record too.
  std::string profile = profileProperty(index, r.label, r.apn, r.user, recordProtocolText(r));
  if (!profileFits(profile, logName) || !setCurrentProfile(profile, logName)) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  answerLocal(fd, id, serial, 0, {});
}

void queryApnProfile(int fd, int32_t id, int32_t serial) {
  std::string text;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(s_apnFileMutex);
    ok = loadApnText(&text);
  }
  std::string records[kApnRecords];
  // The file holds passwords: the log gives its size and record count only.
  LOGD("multiRequstNotify DWP_REQUEST_QUERY_APN_PROFILE buflenth=%d,apnmodel=(%d records)",
       static_cast<int>(text.size()), splitApnRecords(text, records));
  if (!ok) {
    answerLocal(fd, id, serial, dwp::DWP_ERR_GENERIC, {});
    return;
  }
  answerLocal(fd, id, serial, 0, {}, &text);
}

// ---- data calls ----

bool validInterface(const std::string& s) {
  // Names of 1 to 15 characters pass, which fits Linux's 16-byte interface name with its
  // terminator.
  if (s.empty() || s.size() >= 16) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// inet_pton serves as the parser and its binary result is dropped; 16 bytes hold an IPv6 address,
// the larger of the two. Empty text fails.
bool validAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Takes the first two words of a space-separated list and ignores the rest: " a  b c" gives "a"
// and "b". With fewer words the remaining outputs stay empty.
void splitDns(const std::string& list, std::string* dns1, std::string* dns2) {
  dns1->clear();
  dns2->clear();
  size_t pos = 0;
  int n = 0;
  while (n < 2 && pos < list.size()) {
    size_t start = list.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    (n == 0 ? dns1 : dns2)->assign(list, start, end - start);
    ++n;
    pos = end;
  }
}

// The values come from a data-call answer, so they are checked before they become command
// arguments. A refused interface name stops all three commands; a refused DNS address stops just
// setifdns. The commands' results are not looked at, so one failure does not hold back the next.
void runNetworkCommands(const std::string& ifname, const std::string& dns1,
                        const std::string& dns2) {
  bool ifOk = validInterface(ifname);
  // A call may carry a single DNS server: the second entry is then left out.
  bool dnsOk = validAddress(dns1) && (dns2.empty() || validAddress(dns2));
  if (ifOk) {
    s_runner({"ip", "route", "add", "0.0.0.0/0", "via", "0.0.0.0", "dev", ifname});
  } else {
    LOGE("network command ip route add not run: interface name refused");
  }
  if (ifOk && dnsOk) {
    std::vector<std::string> argv{"ndc", "resolver", "setifdns", ifname, dns1};
    if (!dns2.empty()) argv.push_back(dns2);
    s_runner(argv);
  } else {
    LOGE("network command ndc resolver setifdns not run: interface or DNS refused");
  }
  if (ifOk) {
    s_runner({"ndc", "resolver", "setdefaultif", ifname});
  } else {
    LOGE("network command ndc resolver setdefaultif not run: interface name refused");
  }
}

void setNetProperties(const std::string& address, const std::string& dns1,
                      const std::string& dns2) {
  setProp("net.ip", address);
  setProp("net.dns1", dns1);
  setProp("net.dns2", dns2);
}

// One data call in parcel order: readEntryHead takes the first four integers, readEntryTail the
// mtu and the six strings.
struct CallEntry {
  int32_t status, retry, cid, active, mtu;
  std::string s[6];  // type, interface, -, address, DNS list, -
};

bool readEntryHead(const Parcel& p, CallEntry* e) {
  return p.readInt32(&e->status) == android::OK && p.readInt32(&e->retry) == android::OK &&
         p.readInt32(&e->cid) == android::OK && p.readInt32(&e->active) == android::OK;
}

bool readEntryTail(const Parcel& p, CallEntry* e) {
  if (p.readInt32(&e->mtu) != android::OK) return false;
  for (auto& s : e->s)
    if (!readParcelString8(p, &s)) return false;
  return true;
}

// Reads the list and returns the matching entry (false when none matches or it is malformed).
bool findFollowedEntry(const Parcel& p, const char* logName, CallEntry* match, bool* malformed) {
  *malformed = true;
  int32_t version = 0;
  int32_t num = 0;
  // Returning here leaves *malformed true; it turns false once every entry has been read.
  if (p.readInt32(&version) != android::OK || !readParcelCount(p, &num)) return false;
  if (num > 1) LOGD("%s*** num=%d", logName, num);
  int32_t followed;
  {
    std::lock_guard<std::mutex> lock(s_callMutex);
    // A cid outside 1 to 20 counts as no followed call.
    if (s_call.cid < 1 || s_call.cid > 20) s_call.cid = 0;
    followed = s_call.cid;
  }
  bool found = false;
  for (int32_t i = 0; i < num; ++i) {
    CallEntry e{};
    // Entries after the match are read too, so a damaged one later in the list still rejects the
    // whole answer. In that case *match may already be filled, so callers look at malformed first.
    if (!readEntryHead(p, &e) || !readEntryTail(p, &e)) return false;
    // While cid 1 is followed, an inactive entry with cid 1 matches and an active one with cid 2
    // does not. With cid 0 the first active entry wins.
    bool matches = followed != 0 ? e.cid == followed : e.active != 0;
    if (matches && !found) {
      *match = e;
      found = true;
    }
  }
  *malformed = false;
  return found;
}

// Makes the entry the followed call.
void follow(const CallEntry& e) {
  std::lock_guard<std::mutex> lock(s_callMutex);
  s_call = FollowedCall{e.cid, e.active, e.s[1], e.s[3], e.s[4]};
}

// Gives the bytes written since start, or 0 when the writer failed, so a partial answer is not
// counted.
int used(const RecordWriter* out, size_t start) {
  return out->failed ? 0 : static_cast<int>(out->len - start);
}

}  // namespace

// ---- public ----

int runNetworkCommand(const std::vector<std::string>& argv) {
  // args points into argv's strings, which outlive the spawn. No shell is involved, so spaces or
  // special characters stay within their argument.
  std::vector<char*> args;
  std::string line;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
    line += (line.empty() ? "" : " ") + a;
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (rc != 0) {
    LOGE("network command \"%s\" not started: %s", line.c_str(), std::strerror(rc));
    return -1;
  }
  int status = 0;
  // Callers block until the command has ended; an interrupting signal just restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and reports 128.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  LOGD("network command \"%s\" exit %d", line.c_str(), code);
  return code;
}

// Null restores runNetworkCommand, which keeps s_runner callable.
void setNetworkCommandRunner(NetworkCommandRunner runner) {
  s_runner = runner != nullptr ? runner : runNetworkCommand;
}

// True means the request was answered, an error answer included; false leaves the record to the
// caller. The id and serial are read without looking at size, so the record must hold at least
// eight bytes.
bool handleLocalRequest(int fd, const uint8_t* record, size_t size) {
  int32_t id = dwp::get_le32(record);
  int32_t serial = dwp::get_le32(record + 4);
  RecordCursor c{record, size, 8};
  switch (id) {
    case dwp::DWP_REQUEST_SET_NETWORK_CONNECT_MODE:
      setConnectMode(fd, id, serial, &c);
      return true;
    case dwp::DWP_REQUEST_QUERY_NETWORK_CONNECT_MODE:
      answerLocal(fd, id, serial, 0, {getProp(kConnectModeProperty, "0") == "0" ? 0 : 1});
      return true;
    case dwp::DWP_REQUEST_QUERY_PDP_ACTIVATE_STATUS: {
      int32_t active;
      {
        std::lock_guard<std::mutex> lock(s_callMutex);
        active = s_call.active;
      }
      answerLocal(fd, id, serial, 0, {active});
      return true;
    }
    case dwp::DWP_REQUEST_SET_APN_PROFILE:
      setApnProfile(fd, id, serial, &c);
      return true;
    case dwp::DWP_REQUEST_QUERY_APN_PROFILE:
      queryApnProfile(fd, id, serial);
      return true;
    case dwp::DWP_REQUEST_SET_CURRENT_APN_PROFILE:
      setCurrentApnProfile(fd, id, serial, &c);
      return true;
    case dwp::DWP_REQUEST_QUERY_CURRENT_APN_PROFILE:
      answerLocal(fd, id, serial, 0, {currentProfileIndex(currentProfile())});
      return true;
    default:
      return false;
  }
}

int dispatchDataCall(const uint8_t*, size_t, Parcel* out) {
  std::string property = getProp(kProfileProperty, "");
  CurrentProfile p = currentProfile();
  std::string text;
  for (int i = 0; i < 10; ++i) text += (i ? "," : "") + p.fields[i];
  // Logged before the file record's password is filled in, and masked because the default profile
  // or the property itself can carry one.
  LOGD("dispatchDataCall write networksetting=%s", maskedCurrentProfile(text).c_str());
  // A profile that was set keeps its password in its file record only (the default profile's
  // is the default credential). Without a readable file the property's own field stands.
  if (!property.empty()) {
    std::lock_guard<std::mutex> lock(s_apnFileMutex);
    std::string file;
    if (loadApnText(&file) && !file.empty())
      p.fields[6] = recordForIndex(file, currentProfileIndex(p)).password;
  }
  out->writeInt32(8);
  // Index, label and the last field stay out. With the layout of formatCurrentProfile the strings
  // are 16, 0, APN, user, password, 3 and protocol.
  for (int i = 2; i <= 8; ++i)
    if (!writeParcelString8(out, p.fields[i].c_str())) return kBadClientRecord;
  out->writeInt32(1);
  return 0;
}

int dispatchDeactivateDataCall(const uint8_t*, size_t, Parcel* out) {
  LOGD("dispatchDataCall write type=%d", 41);
  out->writeInt32(2);
  if (!writeParcelString8(out, "1") || !writeParcelString8(out, "1")) return kBadClientRecord;
  return 0;
}

int responseSetupDataCall(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  int32_t version = 0;
  int32_t num = 0;
  if (answer.readInt32(&version) != android::OK || !readParcelCount(answer, &num) || num < 1)
    return 0;
  if (num > 1) LOGD("responseSetupDataCall*** num=%d", num);
  CallEntry e{};
  if (!readEntryHead(answer, &e) || !readEntryTail(answer, &e)) return 0;
  // Stored before the broadcast, so a client that asks for the data state on receiving it gets
  // this call's value.
  follow(e);
  std::string dns1, dns2;
  splitDns(e.s[4], &dns1, &dns2);
  setProp("net.ip", e.s[3]);
  // responseDataCallListstatus compares with this value, so a following list that still shows the
  // call is not reported as a change.
  setProp("net.mobile", "1");
  setProp("net.dns1", dns1);
  setProp("net.dns2", dns2);
  runNetworkCommands(e.s[1], dns1, dns2);
  broadcastInt(dwp::DWP_UNSOL_DATA_CONNECTION_STATE, 0, 1,
               "responseSetupDataCall processunSolicited: fd:dwpc_id= %d ");
  dwp::writer_put_int(out, 0);
  return used(out, start);
}

int responseDeactiveDataCall(RecordWriter* out, const Parcel&) {
  size_t start = out->len;
  {
    std::lock_guard<std::mutex> lock(s_callMutex);
    // Clearing the cid as well lets the next list settle on its first active call. The lock ends
    // before the broadcast, so it is not held while sending to clients.
    s_call = FollowedCall{};
  }
  broadcastInt(dwp::DWP_UNSOL_DATA_CONNECTION_STATE, 0, 0,
               "responseDeactiveDataCall processunSolicited: fd:dwpc_id= %d ");
  dwp::writer_put_int(out, 0);
  return used(out, start);
}

int responseDataCallList(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  CallEntry e{};
  bool malformed = false;
  bool found = findFollowedEntry(answer, "responseDataCallList", &e, &malformed);
  if (malformed) return 0;
  // The answer is a count of 3 and then address, first DNS and second DNS, sent as empty strings
  // when no entry matches.
  dwp::writer_put_int(out, 3);
  if (!found) {
    LOGD("responseDataCallList isfind=%d,datacall_status.active=0", 0);
    {
      std::lock_guard<std::mutex> lock(s_callMutex);
      // The cid is kept, so a later list is still searched for the same call.
      s_call.active = 0;
    }
    for (int i = 0; i < 3; ++i) dwp::writer_put_string(out, "", 0);
    return used(out, start);
  }
  follow(e);
  std::string dns1, dns2;
  splitDns(e.s[4], &dns1, &dns2);
  setNetProperties(e.s[3], dns1, dns2);
  runNetworkCommands(e.s[1], dns1, dns2);
  dwp::writer_put_string(out, e.s[3].data(), e.s[3].size());
  dwp::writer_put_string(out, dns1.data(), dns1.size());
  dwp::writer_put_string(out, dns2.data(), dns2.size());
  return used(out, start);
}

int responseDataCallListstatus(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  CallEntry e{};
  bool malformed = false;
  bool found = findFollowedEntry(answer, "responseDataCallListstatus", &e, &malformed);
  if (malformed) return 0;
  const char* target = "0";
  if (found) {
    {
      std::lock_guard<std::mutex> lock(s_callMutex);
      // An entry found by its active flag becomes the followed call, and later lists are matched
      // by its cid.
      if (s_call.cid == 0) s_call.cid = e.cid;
      s_call.active = e.active;
      s_call.ifname = e.s[1];
      s_call.address = e.s[3];
      s_call.dns = e.s[4];
    }
    std::string dns1, dns2;
    splitDns(e.s[4], &dns1, &dns2);
    setNetProperties(e.s[3], dns1, dns2);
    target = "1";
  } else {
    // The network ended the call: the data state reads down from now on, so a network
    // change brings the call up again.
    {
      std::lock_guard<std::mutex> lock(s_callMutex);
      s_call.active = 0;
    }
    setNetProperties("", "", "");
  }
  // net.mobile holds the last recorded state. Its default "3" equals neither target, so an unset
  // property makes the first answer count as a change.
  std::string mobile = getProp("net.mobile", "3");
  if (mobile == target) {
    LOGD("responseDataCallListstatus unresponse net.mobile=%s", target);
    return 0;
  }
  LOGD("responseDataCallListstatus response set net.mobile=%s", target);
  setProp("net.mobile", target);
  dwp::writer_put_int(out, 1);
  dwp::writer_put_int(out, target[0] == '1' ? 1 : 0);
  return used(out, start);
}

// Unlike responseDataCallListstatus, sends the state as a broadcast and answers with a plain 0. It
// also drops the followed cid when no entry matches, so the next list can settle on another active
// call.
int responseDataCallListAtConnect(RecordWriter* out, const Parcel& answer) {
  size_t start = out->len;
  CallEntry e{};
  bool malformed = false;
  bool found = findFollowedEntry(answer, "responseDataCallListAtConnect", &e, &malformed);
  if (malformed) return 0;
  const char* target = "0";
  if (found) {
    follow(e);
    std::string dns1, dns2;
    splitDns(e.s[4], &dns1, &dns2);
    setNetProperties(e.s[3], dns1, dns2);
    target = "1";
  } else {
    resetFollowedCall();
    setNetProperties("", "", "");
  }
  LOGD("responseDataCallListAtConnect data call %s", found ? "up" : "down");
  if (getProp("net.mobile", "3") != target) {
    // Recorded before the broadcast, so the next list is compared with the state being announced.
    setProp("net.mobile", target);
    broadcastInt(dwp::DWP_UNSOL_DATA_CONNECTION_STATE, 0, target[0] == '1' ? 1 : 0,
                 "responseDataCallListAtConnect processunSolicited: fd:dwpc_id= %d ");
  }
  dwp::writer_put_int(out, 0);
  return used(out, start);
}

const CommandInfo* dataCallListAtConnect() {
  // Being static, the row outlives the call, so the returned pointer stays valid while the program
  // runs.
  static const CommandInfo row{57, dispatchVoid, responseDataCallListAtConnect,
                               "DATA_CALL_LIST (at connection)"};
  return &row;
}

void resetFollowedCall() {
  std::lock_guard<std::mutex> lock(s_callMutex);
  s_call = FollowedCall{};
}

}  // namespace dwps
