/*
 * Runs servers and clients of the local socket helpers against each other in one thread, and
 * checks what happens to files already at the server's path. One thread is enough because a
 * listening socket queues a connection before accept is called, and four bytes fit in the socket's
 * buffer.
 */
#include <cutils/sockets.h>
#include <android_host/unique_fd.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using Fd = android_host::UniqueFd;

void exchange(int server, int client, int type) {
  int peer = server;
  Fd accepted(-1);
  // A datagram server receives on its own socket; the other two types need an accepted connection.
  if (type != SOCK_DGRAM) {
    accepted.reset(accept(server, nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    peer = accepted.get();
  }
  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  // The zeroed buffer is longer than the message, so the four bytes received are followed by a
  // terminator.
  char buf[8] = {};
  ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "ping");
}

TEST(LocalSockets, AbstractRoundTripForEachType) {
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM}) {
    // The process id keeps parallel runs apart, and the type keeps the rounds of this loop apart.
    std::string name = "unit-abstract-" + std::to_string(getpid()) + "-" + std::to_string(type);
    Fd server(socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, type));
    ASSERT_GE(server.get(), 0) << type;
    Fd client(socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, type));
    ASSERT_GE(client.get(), 0) << type;
    exchange(server.get(), client.get(), type);
  }
}

TEST(LocalSockets, FileSystemServerReplacesStaleFileWithMode0660) {
  char dir[] = "/tmp/sockets-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/srv";
  {
    // Nothing removes the path after this block, so the socket file is still there for the next
    // server to replace.
    Fd stale(socket_local_server(path.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM));
    ASSERT_GE(stale.get(), 0);
  }
  Fd server(socket_local_server(path.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM));
  ASSERT_GE(server.get(), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode must not depend on the umask, since the server sets it with chmod after bind.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  Fd client(socket_local_client(path.c_str(), ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM));
  ASSERT_GE(client.get(), 0);
  exchange(server.get(), client.get(), SOCK_STREAM);
  // The socket file has to go first, as rmdir removes only an empty folder.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(LocalSockets, FileSystemServerLeavesOtherFilesAlone) {
  char path[] = "/tmp/sockets-test-file-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  // The path holds a regular file, which the server does not unlink, so bind fails. Type and size
  // are checked afterwards to show that it is untouched.
  EXPECT_EQ(socket_local_server(path, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM), -1);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
  unlink(path);
}

TEST(LocalSockets, BadNamesRefused) {
  std::string longname(200, 'x');
  EXPECT_EQ(socket_local_server(longname.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  EXPECT_EQ(socket_local_server("", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
  EXPECT_EQ(socket_local_server("a/b", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM), -1);
  // 7 is no known namespace, so no address can be built.
  EXPECT_EQ(socket_local_server("x", 7, SOCK_STREAM), -1);
  // The name itself is fine here; connect fails because no server is bound to it.
  EXPECT_EQ(socket_local_client("unit-nobody-listens", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), -1);
}

}  // namespace
