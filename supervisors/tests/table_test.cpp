// Supervisor tables and decisions: instance names, uevent USB states, the serial function
// count and the instances that start in each mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisors/supervisor.h"

namespace {

using supervisors::kDvqManager;
using supervisors::kWrpManager;

// Goes through every row for both kinds, since the names must match the services that init knows.
TEST(SupervisorTable, RowsNameTheServicesAndTheirStateProperties) {
  for (int row = 0; row < supervisors::kInstances; ++row) {
    const std::string n = std::to_string(row);
    EXPECT_EQ(supervisors::service_name(kWrpManager, row), "kt-qsv-wrp" + n);
    EXPECT_EQ(supervisors::state_property(kWrpManager, row), "init.svc.kt-qsv-wrp" + n);
    EXPECT_EQ(supervisors::service_name(kDvqManager, row), "kt-qsv-dvq" + n);
    EXPECT_EQ(supervisors::state_property(kDvqManager, row), "init.svc.kt-qsv-dvq" + n);
  }
  std::vector<std::string> net;
  // Relies on the empty last entry to stop; without it the loop would read past the array.
  for (int i = 0; supervisors::kNetLogServices[i][0] != '\0'; ++i) net.push_back(supervisors::kNetLogServices[i]);
  EXPECT_EQ(net, (std::vector<std::string>{"kt-py0", "kt-py1", "kt-hls"}));
}

// Builds a message the way the kernel lays out a uevent: each part is followed by a zero byte. An
// empty list gives a message of length 0.
std::string msg_of(const std::vector<std::string>& parts) {
  std::string m;
  for (const std::string& p : parts) {
    m += p;
    m += '\0';
  }
  return m;
}

// Covers the three states, the order of strings, and messages that carry no USB state.
TEST(SupervisorTable, UsbStateOfAUevent) {
  struct Case {
    std::vector<std::string> parts;
    int state;
    std::string status;
  } cases[] = {
      {{"change@/devices/virtual/android_usb/android0", "ACTION=change", "USB_STATE=CONFIGURED"}, 1,
       "USB_STATE=CONFIGURED"},
      {{"change@/x", "USB_STATE=DISCONNECTED"}, 0, "USB_STATE=DISCONNECTED"},
      {{"change@/x", "USB_STATE=CONNECTED"}, 2, "USB_STATE=CONNECTED"},
      // The first string holding USB_STATE decides.
      {{"USB_STATE=CONNECTED", "USB_STATE=CONFIGURED"}, 2, "USB_STATE=CONNECTED"},
      {{"change@/x", "THERMAL=130"}, -1, ""},
      {{}, -1, ""},
  };
  for (const Case& c : cases) {
    const std::string m = msg_of(c.parts);
    // A fresh string for each case, so an empty result shows that nothing was written when the
    // answer is -1.
    std::string status;
    EXPECT_EQ(supervisors::usb_state_of(m.data(), m.size(), &status), c.state) << m;
    EXPECT_EQ(status, c.status);
  }
  // A last string without its terminating zero still counts.
  const std::string open = msg_of({"add@/x"}) + "USB_STATE=DISCONNECTED";
  // Leaves out the status argument as well, so the path that stores no text is exercised too.
  EXPECT_EQ(supervisors::usb_state_of(open.data(), open.size()), 0);
}

TEST(SupervisorTable, SerialCountStaysWithinTheTable) {
  // The limits follow from character codes: "z" is 122 - 48 = 74 and is cut to 6, while a leading
  // space is 32 - 48 = -16 and gives 0. "24" gives 2 because the second digit is not read.
  const struct {
    std::string text;
    int n;
  } cases[] = {{"", 0}, {"0", 0}, {"3", 3}, {"6", 6}, {"9", 6}, {"z", 6}, {" 3", 0}, {"24", 2}};
  for (const auto& c : cases)
    EXPECT_EQ(supervisors::serial_count_of(c.text.data(), c.text.size()), c.n) << "'" << c.text << "'";
}

// "2" is a number outside the range, while "x" is no number and atoi turns it into 0; both end as
// mode 0.
TEST(SupervisorTable, VcomModeAboveOneCountsAsZero) {
  EXPECT_EQ(supervisors::vcom_mode_of("0"), 0);
  EXPECT_EQ(supervisors::vcom_mode_of("1"), 1);
  EXPECT_EQ(supervisors::vcom_mode_of("2"), 0);
  EXPECT_EQ(supervisors::vcom_mode_of("x"), 0);
}

TEST(SupervisorTable, InstancesThatStart) {
  // With n = 1 and the reservation on, 1 - 1 leaves no row at all. With n = 2 in test mode the
  // list begins at row 1, so {1} remains.
  const struct {
    const supervisors::Kind* kind;
    int n;
    bool fxt;
    int vcom;
    std::vector<int> rows;
  } cases[] = {
      {&kWrpManager, 3, false, 0, {0, 1, 2}},
      {&kWrpManager, 3, true, 0, {1, 2}},
      {&kWrpManager, 3, true, 1, {1}},
      {&kWrpManager, 3, false, 1, {0, 1}},
      {&kWrpManager, 1, false, 1, {}},
      {&kWrpManager, 0, false, 0, {}},
      {&kWrpManager, 6, false, 0, {0, 1, 2, 3, 4, 5}},
      {&kWrpManager, 9, false, 0, {0, 1, 2, 3, 4, 5}},
      // The user reservation is the log agents' only.
      {&kDvqManager, 3, false, 1, {0, 1, 2}},
      {&kDvqManager, 2, true, 0, {1}},
  };
  // The program name and all inputs are printed on failure, because the table rows have no names
  // of their own.
  for (const auto& c : cases)
    EXPECT_EQ(supervisors::rows_to_start(*c.kind, c.n, c.fxt, c.vcom), c.rows)
        << c.kind->program << " n=" << c.n << " fxt=" << c.fxt << " vcom=" << c.vcom;
}

}  // namespace
