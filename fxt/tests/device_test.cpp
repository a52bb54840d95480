// The camera handlers against a simulated video driver, and the AT parameter reader and field
// splitter of the PC channel.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fxt/fxt_device.h"
#include "fxt/fxt_pc.h"
#include "fxt/fxt_service.h"

namespace {

// The simulated driver: what each request answers, and the requests seen.
struct SimDriver {
  bool open_ok = true;
  int select_errno = 0;  // VIDIOC_S_INPUT fails with this when non-zero
  int update_rv = 0;
  // Each entry holds the request code and the value of its argument at the time of the call.
  std::vector<std::pair<unsigned long, int>> seen;
};
SimDriver g_drv;

// 100 is a made-up descriptor. It is only handed to sim_ioctl and sim_close, which ignore it, so
// it never reaches the kernel.
int sim_open(const char*) { return g_drv.open_ok ? 100 : (errno = ENOENT, -1); }
int sim_ioctl(int, unsigned long req, int* arg) {
  // The value is copied because arg points to memory of the caller, which may change or end after
  // the call.
  g_drv.seen.emplace_back(req, *arg);
  if (req == FXT_VIDIOC_S_INPUT && g_drv.select_errno != 0) {
    errno = g_drv.select_errno;
    return -1;
  }
  return req == FXT_CAMERA_REQ_UPDATE ? g_drv.update_rv : 0;
}
void sim_close(int) {}
fxt_camera_ops_st g_sim = {sim_open, sim_ioctl, sim_close};

// A socket pair stands in for the pseudo-terminal: the handlers write their answer to sv_[0]
// through g_fxt_ctx, and the test reads it from sv_[1].
class FxtCamera : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_));
    memset(&g_fxt_ctx, 0, sizeof(g_fxt_ctx));
    // The memset leaves 0 here, which is a valid descriptor, so the PC channel has to be marked as
    // not open.
    g_fxt_ctx.m_fd_pc = -1;
    g_fxt_ctx.m_app_pty.m_ptm_fd = sv_[0];
    g_drv = SimDriver{};
    fxt_device_set_camera_ops(&g_sim);
  }
  void TearDown() override {
    fxt_device_set_camera_ops(nullptr);
    close(sv_[0]);
    close(sv_[1]);
    // The context is global and still names the descriptor closed above, so it is cleared before
    // the next test.
    memset(&g_fxt_ctx, 0, sizeof(g_fxt_ctx));
  }
  // Runs the control request and returns atom 113 of the answer, or -1000 for a failure.
  int control(int value) {
    memset(&req_, 0, sizeof(req_));
    fxt_msg_init(req_.data, 180);
    fxt_msg_add_int(req_.data, 112, value);
    // Returns before the read, which would block if the handler sent no answer. -1000 is used by
    // none of the simulated results, so a failure cannot be mistaken for an answer.
    if (fxt_device_camera_control(FXT_CHANNEL_APP, &req_, &rsp_) != 0) return -1000;
    uint8_t buf[FXT_MSG_MAX];
    const ssize_t n = read(sv_[1], buf, sizeof(buf));
    EXPECT_GT(n, 0);
    EXPECT_EQ(181, fxt_msg_get_id(buf));
    return fxt_msg_get_int(buf, 113);
  }
  int sv_[2];
  fxt_record_st req_;
  fxt_record_st rsp_;
};

// The camera is first selected and then updated. Values 1 and 2 of the request become 0 and 1 in
// the update, and the driver's return value, 7 here, is passed on as atom 113.
TEST_F(FxtCamera, Control) {
  g_drv.update_rv = 7;
  EXPECT_EQ(7, control(1));
  ASSERT_EQ(2u, g_drv.seen.size());
  EXPECT_EQ(FXT_VIDIOC_S_INPUT, g_drv.seen[0].first);
  EXPECT_EQ(1, g_drv.seen[0].second);
  EXPECT_EQ(FXT_CAMERA_REQ_UPDATE, g_drv.seen[1].first);
  EXPECT_EQ(0, g_drv.seen[1].second);
  g_drv.seen.clear();
  EXPECT_EQ(7, control(2));
  EXPECT_EQ(1, g_drv.seen[1].second);

  // No such camera: result 3, no update request.
  g_drv.seen.clear();
  g_drv.select_errno = ENODEV;
  EXPECT_EQ(3, control(1));
  EXPECT_EQ(1u, g_drv.seen.size());
  // Other failures fail the request.
  g_drv.select_errno = EIO;
  EXPECT_EQ(-1000, control(1));
  g_drv.select_errno = 0;
  g_drv.update_rv = -1;
  // A negative return of the update is a failure and is not sent on as a result.
  EXPECT_EQ(-1000, control(1));
  EXPECT_EQ(-1000, control(3));
  g_drv.open_ok = false;
  EXPECT_EQ(-1000, control(1));
}

TEST_F(FxtCamera, Preview) {
  // The two ids select camera 0 and camera 1 with a single request, and each answer has the id one
  // above its request.
  for (uint8_t id : {139, 147}) {
    g_drv.seen.clear();
    memset(&req_, 0, sizeof(req_));
    fxt_msg_init(req_.data, id);
    ASSERT_EQ(0, fxt_device_camera(FXT_CHANNEL_APP, &req_, &rsp_));
    uint8_t buf[FXT_MSG_MAX];
    ASSERT_GT(read(sv_[1], buf, sizeof(buf)), 0);
    EXPECT_EQ(id + 1, fxt_msg_get_id(buf));
    ASSERT_EQ(1u, g_drv.seen.size());
    EXPECT_EQ(FXT_CAMERA_REQ_SELECT, g_drv.seen[0].first);
    EXPECT_EQ(id == 139 ? 0 : 1, g_drv.seen[0].second);
  }
  // An id that belongs to neither camera is refused.
  fxt_msg_init(req_.data, 141);
  EXPECT_NE(0, fxt_device_camera(FXT_CHANNEL_APP, &req_, &rsp_));
}

TEST(FxtAtText, ParameterAndFields) {
  struct Case {
    std::string input;
    const char* prefix;
    int32_t rc;
    std::string para;
  };
  // Blanks before the value are skipped, the line ending is optional, and 30 digits are cut to 20
  // without an error. An empty value is a success with length 0, while a wrong prefix gives -100.
  // The last input states its size of 11 because a plain C string would stop at the zero byte.
  const Case cases[] = {
      {"AT^DCGSNW=861234567890126\r", "AT^DCGSNW=", 0, "861234567890126"},
      {"AT^DCGSNW=  12\r\n", "AT^DCGSNW=", 0, "12"},
      {"AT^DCGSNW=123", "AT^DCGSNW=", 0, "123"},
      {"AT^DCGSNW=" + std::string(30, '7') + "\r", "AT^DCGSNW=", 0, std::string(20, '7')},
      {"AT^DMSN=\r", "AT^DMSN=", 0, ""},
      {"AT^DMSN=1\r", "AT^DCGSNW=", -100, ""},
      // The text ends at the first zero byte.
      {std::string("AT\0^DMSN=1\r", 11), "AT^DMSN=", -100, ""},
  };
  for (const Case& c : cases) {
    char buf[FXT_AT_PARA_MAX + 1];
    // Starts at 99 so that a length left unwritten shows, even for the empty value.
    uint32_t len = 99;
    EXPECT_EQ(c.rc, fxt_get_at_para(c.input.data(), c.input.size(), c.prefix, buf, sizeof(buf),
                                    &len))
        << c.input;
    if (c.rc == 0) {
      EXPECT_EQ(c.para, buf) << c.input;
      EXPECT_EQ(c.para.size(), len);
    }
  }
  int v[4];
  EXPECT_EQ(4, fxt_split_int_fields("1,6,54,-3", v, 4));
  EXPECT_EQ(-3, v[3]);
  EXPECT_EQ(2, fxt_split_int_fields("2,5", v, 4));
  // An empty field ends the split, so the 5 behind it is not counted.
  EXPECT_EQ(1, fxt_split_int_fields("2,,5", v, 4));
  EXPECT_EQ(0, fxt_split_int_fields("", v, 4));
  // Fields beyond the given maximum are ignored and v is not overrun.
  EXPECT_EQ(2, fxt_split_int_fields("1,2,3", v, 2));
  std::string rest;
  EXPECT_EQ(0, fxt_at_fields("AT^DWLTSD=1,6\r\n", "AT^DWLTSD=", &rest));
  // The rest comes without the prefix and without the line ending.
  EXPECT_EQ("1,6", rest);
  EXPECT_NE(0, fxt_at_fields("AT^DWLTRD=1", "AT^DWLTSD=", &rest));
}

}  // namespace
