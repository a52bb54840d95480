// Unit tests of kt-qsv-kq: request parser and replies, log-service table, auto-start list,
// copy rotation and process lookup.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kq/kq.h"

namespace {

// Binary mode keeps the zero bytes that the auto-start records contain. A file that can't be
// opened gives an empty string, so tests of absence use access() instead.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Dir {
  std::string path;
  Dir() {
    char t[] = "/tmp/kqtXXXXXX";
    path = mkdtemp(t);
  }
  ~Dir() { EXPECT_EQ(0, system(("rm -rf " + path).c_str())); }
};

// A descriptor pair standing in for the command pseudo-terminal.
struct Link {
  int fds[2];
  Link() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)); }
  ~Link() {
    close(fds[0]);
    close(fds[1]);
  }
  // Sends one request through the dispatcher and returns what it replied.
  std::string ask(const std::string& text, int32_t* result = nullptr) {
    kq_buf_st req, rsp;
    kq_buf_clear(&req);
    kq_buf_clear(&rsp);
    memcpy(req.text, text.data(), text.size());
    req.count = static_cast<uint16_t>(text.size());
    int32_t r = handle_kq_cmd_req(fds[0], &req, &rsp);
    if (result) *result = r;
    char buf[512];
    // The test counts on the reply being queued when the dispatcher returns. MSG_DONTWAIT turns a
    // missing reply into an empty string instead of a blocked test, and separate writes arrive
    // joined because the socket is a stream.
    ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

const char kOk[] = "\r\nOK\r\n";
const char kErr[] = "\r\nERROR: -1\r\n";

TEST(KqParse, RequestLines) {
  struct Case {
    const char* text;
    int kind;
    const char* name;  // row name when a call
    kq_call_kind call;
    const char* arg;
  };
  // AT is found in either letter case and with other text around it. KQ must be upper case, while
  // the command name may be either. Names match by prefix, so SYSTEMX lands on row +SYSTEM with
  // the X left in the argument. A carriage return inside quotes belongs to the argument, and the
  // request still needs one after the closing quote.
  const Case cases[] = {
      {"AT\r", KQ_PARSE_AT, nullptr, KQ_CALL_SET, nullptr},
      {"xxat\rjunk", KQ_PARSE_AT, nullptr, KQ_CALL_SET, nullptr},
      {"KQ+KERNEL_LOG?\r", KQ_PARSE_CALL, "+KERNEL_LOG", KQ_CALL_READ, "?\r"},
      {"KQ  +kernel_log = 1\r", KQ_PARSE_CALL, "+KERNEL_LOG", KQ_CALL_SET, "1\r"},
      {"KQ+SYSTEM=?\r", KQ_PARSE_CALL, "+SYSTEM", KQ_CALL_TEST, "?\r"},
      {"KQ+system=\"ls\"\r", KQ_PARSE_CALL, "+SYSTEM", KQ_CALL_SET, "\"ls\"\r"},
      {"KQ+SYSTEMX=\"ls\"\r", KQ_PARSE_CALL, "+SYSTEM", KQ_CALL_SET, "X=\"ls\"\r"},
      {"KQ+DELETE_LOG\r", KQ_PARSE_CALL, "+DELETE_LOG", KQ_CALL_SET, "\r"},
      {"KQ+SYSTEM=\"a\rb\"\r", KQ_PARSE_CALL, "+SYSTEM", KQ_CALL_SET, "\"a\rb\"\r"},
      {"KQ+SYSTEM=\"a\rb\"", KQ_PARSE_ERROR, nullptr, KQ_CALL_SET, nullptr},
      {"KQ+SYSTEM=\"ls\"", KQ_PARSE_ERROR, nullptr, KQ_CALL_SET, nullptr},
      {"kq+system=\"ls\"\r", KQ_PARSE_ERROR, nullptr, KQ_CALL_SET, nullptr},
      {"KQ+NOPE\r", KQ_PARSE_ERROR, nullptr, KQ_CALL_SET, nullptr},
      {"", KQ_PARSE_ERROR, nullptr, KQ_CALL_SET, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kq_request_st r{};
    // ASSERT rather than EXPECT, since a wrong kind could leave r.row unfit as an index into the
    // name table below.
    ASSERT_EQ(c.kind, kq_parse_request(c.text, &r));
    if (c.kind != KQ_PARSE_CALL) continue;
    EXPECT_STREQ(c.name, g_kq_cmd_names[r.row]);
    EXPECT_EQ(c.call, r.call);
    EXPECT_STREQ(c.arg, r.arg);
  }
}

TEST(KqParse, Arguments) {
  char name[40];
  int v = -1;
  EXPECT_EQ(0, kq_parse_service_name("\"tavd\"\r", name, sizeof(name)));
  EXPECT_STREQ("tavd", name);
  // Refused are missing quotes, an empty name, a space, shell characters, a leading dash and a
  // name of 37 characters, although that one and its terminator would fit the 40-byte buffer.
  const char* bad[] = {"tavd\r", "\"\"\r", "\"open\r", "\"a b\"\r", "\"a;reboot\"\r",
                       "\"-x\"\r", "\"0123456789012345678901234567890123456\"\r"};
  for (const char* b : bad) EXPECT_EQ(-1, kq_parse_service_name(b, name, sizeof(name))) << b;
  EXPECT_EQ(0, kq_parse_auto_start_arg("\"kt-elog\",2\r", name, sizeof(name), &v));
  EXPECT_STREQ("kt-elog", name);
  EXPECT_EQ(2, v);
  for (const char* b : {"\"kt-elog\",3\r", "\"kt-elog\"\r", "\"kt-elog\",x\r", "kt-elog,1\r"})
    EXPECT_EQ(-1, kq_parse_auto_start_arg(b, name, sizeof(name), &v)) << b;
  EXPECT_EQ(0, kq_parse_switch("0\r"));
  EXPECT_EQ(1, kq_parse_switch("1\r"));
  for (const char* b : {"2\r", "x\r", "\r", "-1\r"}) EXPECT_EQ(-1, kq_parse_switch(b)) << b;
}

// Replies of the dispatcher for requests that need no board.
TEST(KqDispatch, Replies) {
  Dir dir;
  kq_set_data_paths((dir.path + "/kq.set").c_str(), dir.path.c_str());
  kq_reset_flags();
  Link link;
  struct Case {
    const char* text;
    std::string reply;
  };
  // The rows run in order on one link and one set of flags. Stopping an unknown service succeeds
  // and querying it answers 0, whereas a service name with shell characters is refused. A read or
  // test form can be refused too, as for START_SERVICE and SYSTEM.
  const Case cases[] = {
      {"AT\r", kOk},
      {"at\r", kOk},
      {"KQ+KERNEL_LOG?\r", "\r\nKERNEL_LOG: 0\r\n\r\nOK\r\n"},
      {"KQ+DMESG_LOG?\r", "\r\nDMESG_LOG: 0\r\n\r\nOK\r\n"},
      {"KQ+KERNEL_LOG=2\r", kErr},
      {"KQ+KERNEL_LOG=x\r", kErr},
      {"KQ+KERNEL_LOG=0\r", kOk},  // already off
      {"KQ+START_SERVICE?\r", kErr},
      {"KQ+SYSTEM=?\r", kErr},
      {"KQ+SYSTEM=\"ls\"", kErr},
      {"kq+system=\"ls\"\r", kErr},
      {"KQ+SYSTEM=\r", kErr},
      {"KQ+SYSTEM=\"\"\r", kErr},
      {"KQ+START_SERVICE=\"a;reboot\"\r", kErr},
      {"KQ+STOP_SERVICE=\"$(id)\"\r", kErr},
      {"KQ+QUERY_SERVICE=\"no-such-service-kq\"\r", "\r\nQUERY_SERVICE: 0\r\n\r\nOK\r\n"},
      {"KQ+STOP_SERVICE=\"no-such-service-kq\"\r", kOk},
      {"KQ+DATA_PACKETS_LOG=1\r", kOk},
      {"KQ+DATA_PACKETS_LOG=0\r", kOk},
      {"KQ+DATA_PACKETS_LOG=5\r", kErr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, link.ask(c.text)) << c.text;
  // The dispatcher's own refusal of a bad call: no reply, a non-zero result.
  kq_buf_st req, rsp;
  kq_buf_clear(&req);
  EXPECT_EQ(ERR_INVALID_PARAM, handle_kq_cmd_req(-1, &req, &rsp));
}

TEST(KqAutoStart, ListChanges) {
  Dir dir;
  kq_set_data_paths((dir.path + "/kq.set").c_str(), dir.path.c_str());
  // Must follow kq_set_data_paths, which decides the folder the list is read from. The list is
  // global and outlives a single test.
  auto_start_service_list_read();  // no file yet: an empty list
  Link link;
  const std::string file = dir.path + "/auto-start.lst";
  // The last argument picks the action: 0 removes the name, 1 adds it and 2 asks whether it is
  // listed.
  EXPECT_EQ("\r\nAUTO_START_SERVICE: 0\r\n\r\nOK\r\n", link.ask("KQ+AUTO_START_SERVICE=\"svc0\",2\r"));
  EXPECT_EQ(kOk, link.ask("KQ+AUTO_START_SERVICE=\"svc0\",0\r"));  // not listed: nothing written
  EXPECT_NE(0, access(file.c_str(), F_OK));
  for (int i = 0; i < kKqAutoStartRecords; ++i) {
    std::string line = "KQ+AUTO_START_SERVICE=\"svc" + std::to_string(i) + "\",1\r";
    EXPECT_EQ(kOk, link.ask(line)) << line;
  }
  // The list is full here, so the OK shows that a name already present needs no free record.
  EXPECT_EQ(kOk, link.ask("KQ+AUTO_START_SERVICE=\"svc3\",1\r"));  // already listed
  std::string full = slurp(file);
  // Ten records of 40 bytes each, so svc3 in record 3 starts at 3 * 40 = 120.
  ASSERT_EQ(400u, full.size());
  EXPECT_EQ(std::string("svc3\0\0", 6), full.substr(120, 6));
  EXPECT_EQ(kErr, link.ask("KQ+AUTO_START_SERVICE=\"svc10\",1\r"));  // list full
  EXPECT_EQ(full, slurp(file));
  // Removal empties record 3 where it stands and doesn't shift the later ones, which is why svc10
  // lands at offset 120 below.
  EXPECT_EQ(kOk, link.ask("KQ+AUTO_START_SERVICE=\"svc3\",0\r"));
  EXPECT_EQ("\r\nAUTO_START_SERVICE: 0\r\n\r\nOK\r\n", link.ask("KQ+AUTO_START_SERVICE=\"svc3\",2\r"));
  EXPECT_EQ(kOk, link.ask("KQ+AUTO_START_SERVICE=\"svc10\",1\r"));  // takes the freed record
  EXPECT_EQ(std::string("svc10\0", 6), slurp(file).substr(120, 6));

  // Read back at the next start; a short or unterminated file is taken record by record.
  auto_start_service_list_read();
  EXPECT_STREQ("svc10", g_kq_auto_start[3].name);
  // 100 bytes hold two whole 40-byte records, and the remaining 20 bytes are dropped. The last
  // byte of a record becomes its terminator, which leaves 39 of the 40 letters.
  unsigned char raw[100];
  memset(raw, 'A', sizeof(raw));
  EXPECT_EQ(2, kq_auto_start_load(g_kq_auto_start, raw, sizeof(raw)));
  EXPECT_EQ(39u, strlen(g_kq_auto_start[0].name));
  EXPECT_EQ('\0', g_kq_auto_start[2].name[0]);
}

TEST(KqLogTable, Parse) {
  struct Case {
    const char* value;
    bool ok;
  };
  // A table is an absolute folder followed by six groups of type, file count and file size. Zeros
  // pass and surplus tokens are ignored, but a missing token, a four-character type or a negative
  // or non-numeric number fails the whole table. The folder must not contain a space, shell
  // characters or a .. step.
  const Case cases[] = {
      {kKqDefaultLogTable, true},
      {"/data/local/log,I1,0,0,I2,0,0,I3,0,0,I4,0,0,I5,0,0,I6,0,0", true},
      {"/x,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1,extra,tokens", true},
      {"/data/local/log,I1,3,5120,I2,5,8192", false},
      {"", false},
      {"/x,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1", false},
      {"/x,I100,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/x,I1,a,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/x,I1,-1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"relative,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/data/a;touch /data/x,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/data/$(id),I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/data/a b,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
      {"/data/Log_2-x.y,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", true},
      {"/a/../b,I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1", false},
  };
  for (const Case& c : cases) {
    char folder[100];
    kt_log_svc_st recs[kKqLogSvcCount];
    EXPECT_EQ(c.ok ? 0 : ERR_OPERATION_FAILED, parse_kt_log_config(c.value, folder, sizeof(folder), recs))
        << c.value;
  }
  char folder[100];
  kt_log_svc_st recs[kKqLogSvcCount];
  ASSERT_EQ(0, parse_kt_log_config(kKqDefaultLogTable, folder, sizeof(folder), recs));
  EXPECT_STREQ("/data/local/log", folder);
  EXPECT_STREQ("I3", recs[2].type);
  EXPECT_EQ(3, recs[2].type_id);
  EXPECT_EQ(5, recs[2].file_num_val);
  EXPECT_EQ(20480, recs[2].file_size_val);
  EXPECT_STREQ("8192", recs[1].file_size);
  // The folder is 101 characters long, so it can't fit the 100-byte buffer although the six groups
  // are valid.
  std::string longfolder = "/" + std::string(100, 'f') + ",I1,1,1,I2,1,1,I3,1,1,I4,1,1,I5,1,1,I6,1,1";
  EXPECT_EQ(ERR_OPERATION_FAILED, parse_kt_log_config(longfolder.c_str(), folder, sizeof(folder), recs));
}

TEST(KqLogTable, CaptureFileSize) {
  // The result is the size divided by 1000, rounded down, plus one: 8192 gives 8 + 1 = 9, and 0
  // gives 1.
  const int cases[][2] = {{0, 1}, {999, 1}, {1000, 2}, {1999, 2}, {8192, 9}};
  for (const auto& c : cases) EXPECT_EQ(c[1], tcpdump_file_size_arg(c[0])) << c[0];
}

// Which program at a shell-writable place may run as root.
TEST(KqFiles, TrustedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Dir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool link;
    bool trusted;
  };
  const Case cases[] = {
      {"root-0755", 0755, 0, false, true},
      {"root-0700", 0700, 0, false, true},
      {"group-writable", 0775, 0, false, false},
      {"others-writable", 0757, 0, false, false},
      {"shell-owned", 0755, 2000, false, false},
      {"link-to-trusted", 0755, 0, true, false},
  };
  for (const Case& c : cases) {
    std::string path = dir.path + "/" + c.name;
    // In the link row the target gets an accepted mode and owner, so only the link itself is left
    // to refuse.
    std::string file = c.link ? path + ".target" : path;
    std::ofstream(file) << "#!/bin/sh\n";
    // Set explicitly because the umask limits the mode of a newly created file and could hide the
    // writable cases.
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    ASSERT_EQ(0, chown(file.c_str(), c.owner, 0));
    if (c.link) {
      ASSERT_EQ(0, symlink(file.c_str(), path.c_str()));
    }
    EXPECT_EQ(c.trusted, kq_is_trusted_program(path.c_str())) << c.name;
  }
  // mkdtemp made it with mode 0700 and root owns it, so neither mode nor owner explains the
  // refusal.
  EXPECT_FALSE(kq_is_trusted_program(dir.path.c_str()));  // a folder
  EXPECT_FALSE(kq_is_trusted_program((dir.path + "/missing").c_str()));
}

TEST(KqFiles, RotationAndTrace) {
  Dir dir;
  const std::string base = dir.path + "/kq.log";
  kq_set_trace_path(base.c_str());
  // Six starts: copies 1..5 hold the five previous traces.
  for (int start = 0; start < 6; ++start) {
    // Rotation comes before the new trace line. The first pass finds no file to move, so six
    // starts leave the current file and five copies.
    update_kq_logs();
    kq_trace("main", "start %d", start);
  }
  EXPECT_NE(std::string::npos, slurp(base).find("]main start 5\n"));
  for (int k = 1; k <= 5; ++k)
    EXPECT_NE(std::string::npos, slurp(base + "." + std::to_string(k)).find("start " + std::to_string(5 - k)))
        << k;
  EXPECT_NE(0, access((base + ".6").c_str(), F_OK));
  kq_set_trace_path("/data/local/log/kq.log");
}

TEST(KqProcess, LookupByCommandLine) {
  pid_t pid = 0;
  // The test looks for its own process, so the program must run under a command line containing
  // kq_unit_test.
  ASSERT_EQ(0, kq_util_get_pid("kq_unit_test", &pid));
  EXPECT_GT(pid, 0);
  EXPECT_EQ(-1, kq_util_get_pid("", &pid));
  pid_t pids[2];
  uint32_t n = 9;
  ASSERT_EQ(0, kq_util_get_pids("kq_unit_test", pids, 2, &n));
  EXPECT_EQ(1u, n);  // capacity - 1 at most, then the 0 entry
  EXPECT_EQ(0, pids[1]);
  // Finding no process counts as success. Starting at 1 shows that the call itself wrote the 0.
  int32_t running = 1;
  EXPECT_EQ(0, util_is_process_running("no-such-process-kq", &running, &pid));
  EXPECT_EQ(0, running);
  EXPECT_EQ(ERR_INVALID_PARAM, util_is_process_running("x", nullptr, &pid));
}

}  // namespace
