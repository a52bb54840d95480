// COM registry: registration rules, concurrent registration, open and close results.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavd/distribution.h"
#include "tavd/mux.h"
#include "tavd/plugin.h"
#include "tavd/socket.h"
#include "tavd_test_env.h"

namespace {

// A fake COM kind: never delivers bytes; its receive call can run a hook once, inside the
// COM's receive thread.
std::atomic<int32_t> g_open_calls{0};
// Counts calls to fake_close over the whole process and is not reset between tests, so a test
// compares it with a value read beforehand.
std::atomic<int32_t> g_close_calls{0};
std::atomic<bool> g_close_saw_threads_running{false};
std::atomic<int> g_watch_index{-1};  // COM whose threads must have ended at its close

// An id that is negative, or that the thread info call no longer knows, counts as not running. A
// thread that has ended and been forgotten therefore passes the same way as one still listed as
// ended.
bool thread_running(int32_t id) {
  tp_os_thread_info_st info{};
  return id >= 0 && tp_os_thread_info_get(id, &info) == 0 && info.state != TP_OS_THREAD_ENDED;
}
std::atomic<uint32_t> g_hook_com_id{0};
// Starts at 99, which is neither the 0 nor the -1 a close returns here, so a hook that never
// stored its result cannot pass for one that did.
std::atomic<int32_t> g_hook_result{99};
std::atomic<bool> g_hook_ran{false};

// The handle 7 is what OpenResults later looks for in the COM's dev_handle.
int32_t fake_open(const char*, int32_t* error) {
  ++g_open_calls;
  if (error != nullptr) *error = 0;
  return 7;
}

// Looks at the watched COM's threads at the moment its device is closed, through the thread ids
// still held in its slot. With g_watch_index at -1 only the call is counted.
int32_t fake_close(int32_t) {
  int index = g_watch_index;
  if (index >= 0 && (thread_running(acm_com_info_st[index].recv_thread_id) ||
                     thread_running(acm_com_info_st[index].flush_thread_id))) {
    g_close_saw_threads_running = true;
  }
  ++g_close_calls;
  return 0;
}

int32_t fake_recv(int32_t, uint8_t*, uint32_t, uint32_t* length_out, int32_t timeout_ms) {
  // The exchange claims the id atomically, so a single receive call runs the hook even when
  // several COMs are polling at the same time.
  uint32_t id = g_hook_com_id.exchange(0);
  if (id != 0) {
    g_hook_result = tp_atiext_close_com(id);
    // Set after the result is stored: the test waits for this flag and then reads g_hook_result.
    g_hook_ran = true;
  }
  if (length_out != nullptr) *length_out = 0;
  // Sleeping for the timeout keeps the receive thread from spinning, as this call returns with no
  // data. A timeout of zero or less becomes 20 ms.
  tp_os_thread_sleep(timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 20u);
  return 0;
}

int32_t fake_send(int32_t, const uint8_t*, uint32_t, uint32_t length, int32_t) {
  return static_cast<int32_t>(length);
}

acm_port_oper_st fake_ops(const char* name) {
  // Zeroing the struct first guarantees a terminated name, because the copy below leaves the last
  // byte untouched.
  acm_port_oper_st ops{};
  strncpy(ops.name, name, sizeof(ops.name) - 1);
  ops.open = fake_open;
  ops.close = fake_close;
  ops.receive = fake_recv;
  ops.send = fake_send;
  ops.recv_buf_size = 3100;
  return ops;
}

// Returns the COM id, or 0 when the registration is refused.
uint32_t reg(const char* name) {
  acm_port_oper_st ops = fake_ops(name);
  return tp_atiext_register_com(&ops);
}

void unregister_all() {
  for (uint32_t i = 0; i < ACM_COM_MAX; ++i) {
    // The id is copied because closing releases the slot. The unregister call below may then find
    // nothing, so its result is ignored. An open COM has to be closed first, since unregistering
    // it is refused.
    uint32_t id = acm_com_info_st[i].com_id;
    if (id == 0) continue;
    if (acm_com_info_st[i].com_status != ATIEXT_COM_CLOSE) tp_atiext_close_com(id);
    tp_atiext_unregister_com(id);
  }
}

class ComTest : public ::testing::Test {
 protected:
  // The registry is shared by the whole process, and tests expect exact ids such as 0x10001 for
  // the first dynamic name, so each test must start from an empty table.
  void SetUp() override {
    tavd_test_init();
    unregister_all();
  }
  void TearDown() override { unregister_all(); }
};

}  // namespace

// The multiplexer instance is stood in here, so multiplexed COMs open.
extern "C" int32_t atiext_amux_open(uint8_t, uint8_t) { return 0; }

// The rows run in order against one growing table. Refused names use up no slot: after socket1 and
// socket2, the next dynamic name, /dev/TTYTAV02, gets 0x10003 although other rows came between.
TEST_F(ComTest, RegistrationTable) {
  struct Case {
    const char* name;
    uint32_t expected;
  } cases[] = {
      {"USB1", 0x4},
      {"USB1", 0x4},                 // again: the same fixed id
      {"myUSBport", 0},              // holds a fixed word but is no fixed name
      {"socket1", 0x10001},          // first dynamic slot
      {"socket2", 0x10002},
      {"socket1", 0x10001},          // a registered dynamic name keeps its id
      {"/dev/TTYTAV01", 0x8000},
      {"/dev/TTYTAV02", 0x10003},
      {"/dev/TTYUSB5", 0},           // "USB" inside a TTY name: no COM
      {"BRIDGE0", 0x200},
      {"/dev/bridge2", 0x400},
      {"/dev/bridge3", 0},
      {"SDIO_COMM", 0x10000},
      {"UART", 0x1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg(c.name), c.expected) << c.name;
  }
  // A table with one operation missing is refused as a whole, with the same 0 as a null pointer.
  acm_port_oper_st broken = fake_ops("socket9");
  broken.send = nullptr;
  EXPECT_EQ(tp_atiext_register_com(&broken), 0u);
  EXPECT_EQ(tp_atiext_register_com(nullptr), 0u);
  uint8_t index = 0;
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(0x10002, &index), 0);
  // Dynamic ids count up slot by slot from 0x10001, so index 18 for the second one puts the first
  // dynamic slot at 17.
  EXPECT_EQ(index, 18);
  EXPECT_EQ(tp_atiext_get_com_index_by_com_id(0x10055, &index), -1);
}

TEST_F(ComTest, DynamicSlotsRunOutAndAreReused) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < ACM_COM_MAX - ACM_DYNAMIC_COM_FIRST; ++i) {
    uint32_t id = reg(("dyn" + std::to_string(i)).c_str());
    ASSERT_EQ(id, ACM_DYNAMIC_COM_ID_BASE + static_cast<uint32_t>(i));
    ids.push_back(id);
  }
  EXPECT_EQ(reg("one-too-many"), 0u);
  // Frees a slot in the middle of a full table. The next name must get exactly that id back, which
  // shows that a dynamic id belongs to its slot and is not drawn from a running counter.
  ASSERT_EQ(tp_atiext_unregister_com(ids[5]), 0);
  EXPECT_EQ(reg("late"), ids[5]);
  EXPECT_EQ(tp_atiext_unregister_com(0), -1);
}

TEST_F(ComTest, ConcurrentRegistrationGivesDistinctSlots) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // element, so the test needs no lock.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<uint32_t> shared(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got, &shared] {
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(reg(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str()));
      }
      shared[t] = reg("common-name");
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> distinct;
  for (const auto& v : got) {
    for (uint32_t id : v) {
      EXPECT_NE(id, 0u);
      distinct.insert(id);
    }
  }
  // Two threads given the same slot would shrink the set below 8 * 10 = 80. With the common name
  // the test needs 81 free dynamic slots.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  for (uint32_t id : shared) EXPECT_EQ(id, shared[0]);
  EXPECT_EQ(distinct.count(shared[0]), 0u);
}

// The results told apart here are -1 for refused, 0 for opened, 1 for already open and 2 for no
// multiplexer link left.
TEST_F(ComTest, OpenResults) {
  EXPECT_EQ(tp_atiext_open_com(ACM_COM_ID_USB, 0), -1);
  EXPECT_EQ(tp_atiext_open_com(0x10040, 0), -1);  // not registered
  EXPECT_EQ(tp_atiext_open_com(ACM_COM_ID_UART, 0), -1);  // fixed name without operations

  uint32_t plain = reg("plain-com");
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(tp_atiext_open_com(plain, 0), 0);
  uint8_t index = 0;
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(plain, &index), 0);
  // A return of 0 is not taken as proof that the COM is ready; buffer and handle are read only
  // once the status says open.
  ASSERT_TRUE(tavd_wait_for([&] { return acm_com_info_st[index].com_status == ATIEXT_COM_OPEN; }));
  EXPECT_NE(acm_com_info_st[index].recv_buffer, nullptr);
  EXPECT_EQ(acm_com_info_st[index].dev_handle, 7);
  EXPECT_EQ(tp_atiext_open_com(plain, 0), 1);

  uint32_t m1 = reg("mux-one");
  uint32_t m2 = reg("mux-two");
  uint32_t m3 = reg("mux-three");
  EXPECT_EQ(tp_atiext_open_com(m1, 1), 0);
  EXPECT_EQ(tp_atiext_open_com(m2, 1), 0);
  // The first two COMs hold links 1 and 2, so the third finds none.
  EXPECT_EQ(tp_atiext_open_com(m3, 1), 2);
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(m2, &index), 0);
  EXPECT_EQ(acm_com_info_st[index].mux_link_num, 2);
  EXPECT_EQ(acm_com_info_st[index].recv_buf_size, static_cast<uint32_t>(ACM_AMUX_RECV_BUF_SIZE));

  // Closing one multiplexed COM frees its link for the next.
  EXPECT_EQ(tp_atiext_close_com(m1), 0);
  // Registering again gives a valid id whether or not the refused open kept the old entry, since a
  // name still registered keeps its id.
  m3 = reg("mux-three");
  EXPECT_EQ(tp_atiext_open_com(m3, 1), 0);
}

TEST_F(ComTest, CloseResults) {
  EXPECT_EQ(tp_atiext_close_com(ACM_COM_ID_USB), -1);
  EXPECT_EQ(tp_atiext_close_com(0x10041), -1);  // does not exist
  uint32_t id = reg("closed-com");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(tp_atiext_close_com(id), 0);  // registered, not open: "has been closed"

  ASSERT_EQ(tp_atiext_open_com(id, 0), 0);
  uint8_t index = 0;
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(id, &index), 0);
  ASSERT_TRUE(tavd_wait_for([&] { return acm_com_info_st[index].com_status == ATIEXT_COM_OPEN; }));
  EXPECT_EQ(tp_atiext_unregister_com(id), -1);  // open COMs are not unregistered

  // From inside its own receive thread the COM cannot be closed.
  g_hook_ran = false;
  // Arming comes after g_hook_ran is cleared. In the other order the receive thread could set the
  // flag first and the clear would wipe it, leaving the wait to time out.
  g_hook_com_id = id;
  ASSERT_TRUE(tavd_wait_for([] { return g_hook_ran.load(); }));
  // Closing waits for the receive thread to end, which that thread cannot do for itself, so the
  // call is refused and the COM stays open.
  EXPECT_EQ(g_hook_result, -1);
  EXPECT_EQ(acm_com_info_st[index].com_status, ATIEXT_COM_OPEN);

  // Thread ids are saved now because the close releases the slot that holds them.
  int32_t recv_thread = acm_com_info_st[index].recv_thread_id;
  int32_t flush_thread = acm_com_info_st[index].flush_thread_id;
  int32_t closes_before = g_close_calls;
  g_watch_index = index;
  EXPECT_EQ(tp_atiext_close_com(id), 0);
  g_watch_index = -1;
  EXPECT_EQ(g_close_calls, closes_before + 1);
  EXPECT_FALSE(g_close_saw_threads_running);  // device closed only after both threads ended
  // The slot is released: threads gone, id free, buffer freed.
  tp_os_thread_info_st info{};
  EXPECT_TRUE(tp_os_thread_info_get(recv_thread, &info) != 0 || info.state == TP_OS_THREAD_ENDED);
  EXPECT_TRUE(tp_os_thread_info_get(flush_thread, &info) != 0 || info.state == TP_OS_THREAD_ENDED);
  EXPECT_EQ(tp_atiext_get_com_index_by_com_id(id, &index), -1);
  EXPECT_EQ(acm_com_info_st[index].recv_buffer, nullptr);
  EXPECT_EQ(acm_com_info_st[index].com_status, ATIEXT_COM_CLOSE);
}

TEST_F(ComTest, ClosingReleasesTheComsChannels) {
  uint32_t id = reg("channel-owner");
  ASSERT_EQ(tp_atiext_open_com(id, 0), 0);
  uint8_t index = 0;
  ASSERT_EQ(tp_atiext_get_com_index_by_com_id(id, &index), 0);
  uint8_t ch = 0;
  ASSERT_EQ(acm_get_channel_id(index, 0, &ch), 0);
  // Channel ids start at 1 while the array starts at 0, hence the minus one.
  EXPECT_EQ(g_atiext_channel[ch - 1].owner, index);
  EXPECT_EQ(tp_atiext_close_com(id), 0);
  EXPECT_EQ(g_atiext_channel[ch - 1].owner, ATIEXT_CHANNEL_OWNER_NONE);
}

TEST_F(ComTest, CloseRequestMessageClosesTheCom) {
  uint32_t id = reg("close-by-message");
  ASSERT_EQ(tp_atiext_open_com(id, 0), 0);
  acm_com_close_req_st req{id};
  ASSERT_EQ(tp_comm_channel_post_msg(0, MSG_ATIEXT_COM_CLOSE_REQ, &req, sizeof(req)), 0);
  uint8_t index = 0;
  // Posting only queues the request, so the test polls until the id can no longer be found.
  EXPECT_TRUE(tavd_wait_for([&] { return tp_atiext_get_com_index_by_com_id(id, &index) != 0; }));
}

namespace {
std::mutex g_status_lock;
std::vector<acm_com_status_msg_st> g_status_msgs;

int32_t on_status(uint32_t, void* data, uint32_t length) {
  if (length == sizeof(acm_com_status_msg_st)) {
    std::lock_guard<std::mutex> lock(g_status_lock);
    g_status_msgs.push_back(*static_cast<acm_com_status_msg_st*>(data));
  }
  return 0;
}

size_t status_count() {
  std::lock_guard<std::mutex> lock(g_status_lock);
  return g_status_msgs.size();
}
}  // namespace

TEST_F(ComTest, OpenAndCloseArePosted) {
  // The static makes the channel once per process, even if the test is repeated.
  static bool channel = [] {
    return tp_comm_channel_create("TEST_2A65", on_status) >= 0 &&
           tp_comm_channel_reg_msg("TEST_2A65", MSG_ATIEXT_COM_STATUS_IND) == 0;
  }();
  ASSERT_TRUE(channel);
  // The message list is never emptied, so this test's messages are found relative to the count at
  // its start.
  size_t before = status_count();
  uint32_t id = reg("posted-com");
  ASSERT_EQ(tp_atiext_open_com(id, 0), 0);
  // Waiting for the open message before closing fixes the order of the two entries checked below.
  ASSERT_TRUE(tavd_wait_for([&] { return status_count() >= before + 1; }));
  EXPECT_EQ(tp_atiext_close_com(id), 0);
  ASSERT_TRUE(tavd_wait_for([&] { return status_count() >= before + 2; }));
  std::lock_guard<std::mutex> lock(g_status_lock);
  EXPECT_EQ(g_status_msgs[before].com_id, id);
  EXPECT_EQ(g_status_msgs[before].status, 1);
  EXPECT_EQ(g_status_msgs[before].mux_flag, 0u);
  EXPECT_EQ(g_status_msgs[before + 1].com_id, id);
  EXPECT_EQ(g_status_msgs[before + 1].status, 0);
}
