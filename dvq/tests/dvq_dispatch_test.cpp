// The dispatcher's result protocol and the fixed replies, read back from the reply sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dvq_handlers.h"
#include "dvq_service.h"

namespace {

// Points the reply sink at a pipe and collects what the handlers write.
class Sink {
 public:
  Sink() {
    // Non-blocking mode is what lets take() finish. The write end stays open in this process, so
    // read() never sees end of file, and on an empty blocking pipe it would hang.
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    g_dvq.cfg.m_pc_dev_kind = 1;
    // The handlers find their output through the global g_dvq, so keep one Sink alive at a time: a
    // second would redirect pc_fd, and its destructor would zero it for both.
    g_dvq.pc_fd = fds_[1];
  }
  ~Sink() {
    // Cleared before the closes so the global never holds a closed descriptor number that a later
    // open could reuse.
    g_dvq.pc_fd = 0;
    close(fds_[0]);
    close(fds_[1]);
  }
  // Drains the pipe, so each call returns just what was written since the previous one, or an
  // empty string if nothing was. Replies longer than the buffer are joined across reads.
  std::string take() {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // In pipe2 order: index 0 is the read end, index 1 the write end given to the handlers. Both are
  // owned here.
  int fds_[2];
};

// The length counts the line ending but not the terminating null: "AT^DGMR\r" is passed as 8.
int dispatch(const std::string& line) {
  return at_handle_dispatch_process(line.data(), static_cast<int>(line.size()));
}

}  // namespace

TEST(DvqDispatch, ResultProtocol) {
  Sink sink;
  struct Case {
    const char* line;
    int result;
  };
  // The rows expect -1 when no command matches, as with the mixed-case prefix "At" or the extra
  // letter in DGMRX. A result of 1 marks a matched name whose form or parameters get no handling,
  // and 0 a handled line, even a silent one.
  const Case cases[] = {
      {"AT+CFUN?\r", -1},  {"At^DGMR?\r", -1},  {"AT^DGMRX?\r", -1}, {"AT^DGMR\r", 1},
      {"AT^DGMR\n", -1},   {"AT^UARTSEND?\r", 1}, {"AT^ELCH=1\r", 1}, {"AT^ELCH?\r", 1},
      {"AT^KTMFUN=3\r", 1}, {"AT^KTMFUN=1,2\r", 1}, {"AT^NETIFCFG=2\r", 1},
      {"AT^TEMPCTL=1,2\r", 1}, {"AT^RECOVSET=0\r", 1}, {"AT^IPCTL=1,1\r", 1},
      {"AT^DTSET=1,2\r", 1}, {"AT^DHCPSET=3\r", 0}, {"AT^TEMPCTL=2\r", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.line), c.result) << c.line;
  // The three handled lines without a reply leave the sink empty.
  EXPECT_EQ(sink.take(), "");
}

// All rows share g_dvq and run in order. The IPCTL query expects 7 because the row before it sent
// 7, even though that row is answered with an error, so keep such pairs together.
TEST(DvqDispatch, FixedReplies) {
  Sink sink;
  struct Case {
    const char* line;
    // A std::string because the DGMR row is assembled at run time from the value dvq_prop returns
    // on the machine running the test.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"AT^KTMFUN=?\r", "\r\n^KTMFUN: (0,1,2)\r\n\r\nOK\r\n"},
      {"AT^KTMFUN?\r", "\r\n+CME ERROR: 100\r\n"},
      {"at^dtset=?\r", "\r\n^DTSET: (1-4294967295)\r\n\r\nOK\r\n"},
      {"AT^MACCFG=?\r", "\r\n^MACCFG: (0,1),[hex mac address]\r\n\r\nOK\r\n"},
      {"AT^DGMR=1\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^RCVR=?\r", "\r\n^RCVR:(0,1)\r\n\r\nOK\r\n"},
      {"AT^NETIFCFG=?\r", "\r\n^NETIFCFG: (0,1,2)\r\n\r\nOK\r\n"},
      {"AT^RNDISCTL=?\r", "\r\n^RNDISCTL: (down,up)\r\n\r\nOK\r\n"},
      {"AT^DGMR=?\r", "\r\n+CME ERROR: 100\r\n"},
      // A line feed alone ends the line once a form marker ended the name.
      {"AT^DGMR?\n", "\r\n^DGMR:\"" + dvq_prop("ro.build.display.kt.id", "0") + "\"\r\n\r\nOK\r\n"},
      {"AT^DFGMR=1\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DFGMR=?\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DAMR=?\r", "\r\n^DAMR:(0,1)\r\n\r\nOK\r\n"},
      {"AT^DAMR?\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^POWERCTL=?\r", "\r\n^POWERCTL:1\r\n\r\nOK\r\n"},
      {"AT^POWERCTL?\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^IPCTL=?\r", "\r\n^IPCTL:(0,1)\r\n\r\nOK\r\n"},
      {"AT^RMTCTL=?\r", "\r\n^RMTCTL: (0,1024)\r\n\r\nOK\r\n"},
      {"AT^ELFUN=?\r", "\r\n^ELFUN: (0,1)\r\n\r\nOK\r\n"},
      {"AT^ELCFGUL=?\r", "\r\n^ELCFGUL: (0,1)\r\n\r\nOK\r\n"},
      {"AT^RECOVSET=?\r", "\r\n^RECOVSET: (1)\r\n\r\nOK\r\n"},
      {"AT^RECOVSET?\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^APLFUN=?\r", "\r\n^APLFUN: (0,1)\r\n\r\nOK\r\n"},
      {"AT^VCOMFUN=?\r", "\r\n^VCOMFUN: (0,1)\r\n\r\nOK\r\n"},
      {"AT^DHCPSET=?\r", "\r\n^DHCPSET: (0,1,2)\r\n\r\nOK\r\n"},
      {"AT^APSLEEP=?\r", "\r\n^APSLEEP: (1)\r\n\r\nOK\r\n"},
      {"AT^APSLEEP?\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^TEMPCTL=?\r", "\r\n^TEMPCTL: (0,1)\r\n\r\nOK\r\n"},
      {"AT^DHDRSET=?\r", "\r\n^DHDRSET: (0.0.0.0:255.255.255.255)\r\n\r\nOK\r\n"},
      {"AT^BAUDCFG=?\r",
       "\r\n^BAUDCFG: (UART0,UART1), "
       "(1200,4800,9600,115200,19200,38400,57600,230400,460800,500000,921600)\r\n\r\nOK\r\n"},
      {"AT^IPCTL=7\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^IPCTL?\r", "\r\n^IPCTL:7\r\n\r\nOK\r\n"},
      {"AT^UARTSEND=\"300.1.1.1:x\"\r", "\r\n+CME ERROR: 101\r\n"},
      {"AT^UARTSEND=\"1.2.3.4\"\r", ""},
      {"AT^UARTSEND=\"nocolonhere\"\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^UARTSEND=1,2\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DHDRSET=\"192.168.1.10:192.168.1.9\"\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DHDRSET=\"192.168.01.2:192.168.1.9\"\r", "\r\n+CME ERROR: 101\r\n"},
      {"AT^DHDRSET=\"1.1.1.1:1.1.1\"\r", ""},
      {"AT^NETIFCFG=2,\"0.0.0.0\"\r", "\r\n+CME ERROR: 101\r\n"},
      {"AT^NETIFCFG=2,\"10.0.0.1\",\"255.255.0.0\"\r", "\r\n+CME ERROR: 103\r\n"},
      {"AT^NETIFCFG=2,\"192.168.1.1\",\"255.0.255.0\"\r", "\r\n+CME ERROR: 102\r\n"},
      {"AT^MACCFG=1,\"00:1a:2b:3c:4d:5e\"\r", "\r\n+CME ERROR: 101\r\n"},
      {"AT^MACCFG=1,2,3\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^MACCFG=5\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^RNDISCTL=sideways\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^ELFUN=2\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^APLFUN=1,1\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^RMTCTL=0,\"x\"\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^POWERCTL=0\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^BAUDCFG=\"UART7\",\"9600\"\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^DAMR=0\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^RCVR=0\r", "\r\n+CME ERROR: 100\r\n"},
      {"AT^RCVR?\r", "\r\n^RCVR: 0\r\n\r\nOK\r\n"},
      // The AT channel is not open here: switching the modem off fails.
      {"AT^KTMFUN=0\r", "\r\n+CME ERROR: 100\r\n"},
  };
  for (const Case& c : cases) {
    // An error reply still counts as handled, so rows expecting "+CME ERROR" also need 0, as do
    // those with an empty reply.
    EXPECT_EQ(dispatch(c.line), 0) << c.line;
    // Reading after every row keeps one reply from spilling into the next comparison, which is
    // exact down to the surrounding "\r\n".
    EXPECT_EQ(sink.take(), c.reply) << c.line;
  }
}

TEST(DvqRemoveDirTree, RemovesTreesOfAnyDepthAndNeverFollowsLinks) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char base[] = "/tmp/dvq_tree_XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string root(base);
  ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/a/b").c_str(), 0755), 0);
  close(open((root + "/a/b/file").c_str(), O_CREAT | O_WRONLY, 0644));
  close(open((root + "/top").c_str(), O_CREAT | O_WRONLY, 0644));
  // Paths far longer than any fixed buffer: twenty levels of 120-character names.
  std::string deep = root;
  // Each level adds 121 characters, so the path grows by 2420, still within Linux's 4096 limit for
  // the absolute paths used here. The first name is 120 letters "a", distinct from the folder "a"
  // above.
  for (int i = 0; i < 20; ++i) {
    deep += "/" + std::string(120, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << i;
  }
  close(open((deep + "/leaf").c_str(), O_CREAT | O_WRONLY, 0644));
  // A link to a folder outside: the link goes, the folder and its file stay.
  char outside_base[] = "/tmp/dvq_outside_XXXXXX";
  ASSERT_NE(mkdtemp(outside_base), nullptr);
  const std::string outside(outside_base);
  close(open((outside + "/keep").c_str(), O_CREAT | O_WRONLY, 0644));
  // Placed one level down so that it is met during the descent, not as the starting path.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/link").c_str()), 0);

  EXPECT_EQ(remove_dir_tree(root.c_str()), 0);
  EXPECT_NE(access(root.c_str(), F_OK), 0);
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);
  // A missing path counts as success, so callers can repeat the removal.
  EXPECT_EQ(remove_dir_tree(root.c_str()), 0);  // already gone

  // A link given as the tree itself is removed, not followed.
  const std::string top_link = outside + ".link";
  ASSERT_EQ(symlink(outside.c_str(), top_link.c_str()), 0);
  EXPECT_EQ(remove_dir_tree(top_link.c_str()), 0);
  // access() follows links and would also fail on a dangling one. The next check, that the
  // target's file still exists, is what shows the link itself is gone.
  EXPECT_NE(access(top_link.c_str(), F_OK), 0);
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);
  // Removes the outside folder through its real path, which also clears it from /tmp.
  EXPECT_EQ(remove_dir_tree(outside.c_str()), 0);
}
