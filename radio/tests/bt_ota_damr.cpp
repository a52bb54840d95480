// The OTA exchange end to end on the default board: the AT relay's web instance asks with
// AT^DAMR, radiowatch's responder on the LAN bridge answers for its own bridge address only.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "radio_test_util.h"
#include "support/board_test.h"

using board_test::prop;
using board_test::wait_for;
using radio_test::log_count;

namespace {

int connect_web() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/apcmd_socket_server");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One command on the web socket (the web instance serves one client, so the connection is
// kept); the reply once it holds a final result.
std::string ask(int fd, const std::string& command) {
  std::string got;
  if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return "";
  // The exchange may take its 11 attempts of 3 s each.
  wait_for([&] {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) return true;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find("OK\r\n") != std::string::npos || got.find("ERROR") != std::string::npos;
  }, 90000);
  return got;
}

std::string bridge_address() {
  std::string out;
  board_test::run({"ip", "-4", "-o", "addr", "show", "br0"}, &out);
  const size_t at = out.find("inet ");
  if (at == std::string::npos) return "";
  const size_t end = out.find('/', at);
  return out.substr(at + 5, end - at - 5);
}

TEST(OtaDamr, TheResponderAnswersItsOwnBridgeAddressOnly) {
  ASSERT_TRUE(wait_for([] { return log_count("ota responder listening on br0") > 0; }, 60000));
  const std::string own = bridge_address();
  ASSERT_FALSE(own.empty());
  const std::string id = prop("ro.build.display.kt.id");
  ASSERT_FALSE(id.empty());
  int fd = -1;
  ASSERT_TRUE(wait_for([&] { return (fd = connect_web()) >= 0; }));
  EXPECT_EQ(ask(fd, "AT^DAMR=0,\"" + own + "\"\r"), "\r\n^DAMR:\"" + id + "\"\r\n\r\nOK\r\n");
  // Another board's address: the responder stays silent and the exchange gives up.
  EXPECT_EQ(ask(fd, "AT^DAMR=0,\"192.168.1.77\"\r"), "\r\n+CME ERROR: 100\r\n");
  close(fd);
}

}  // namespace
