// Threads, semaphores, queues, the message service and timers of the OS-abstraction library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/board_test.h"
#include "tav/tav_man.h"
#include "tav/tav_os.h"

namespace {

using namespace std::chrono_literals;

// Walks one semaphore through its whole count: 2 at creation, two takes down to 0, failing takes,
// three puts up to 3, then three takes and a refused fourth. After the delete, the old id must
// give -1 from put, count and get alike.
TEST(TavSema, CountsTakesAndTimesOut) {
  int32_t s = tp_os_sema_create("t-sema", 2);
  ASSERT_GE(s, 0);
  EXPECT_EQ(tp_os_sema_count_get(s), 2);
  EXPECT_EQ(tp_os_sema_get(s, TP_OS_NO_WAIT), 0);
  // The count is still 1 here, so the unlimited wait has to return at once. A wrong count would
  // show up as a hang, not as a failed check.
  EXPECT_EQ(tp_os_sema_get(s, TP_OS_WAIT_FOREVER), 0);
  EXPECT_EQ(tp_os_sema_count_get(s), 0);
  EXPECT_EQ(tp_os_sema_get(s, 0), -1);
  EXPECT_EQ(tp_os_sema_get(s, 30), -1);
  // Posts add up: three puts allow three takes, the fourth fails.
  for (int i = 0; i < 3; i++) EXPECT_EQ(tp_os_sema_put(s), 0);
  EXPECT_EQ(tp_os_sema_count_get(s), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tp_os_sema_get(s, 0), 0);
  EXPECT_EQ(tp_os_sema_get(s, 0), -1);
  EXPECT_EQ(tp_os_sema_delete(s), 0);
  EXPECT_EQ(tp_os_sema_put(s), -1);
  EXPECT_EQ(tp_os_sema_count_get(s), -1);
  EXPECT_EQ(tp_os_sema_get(s, 0), -1);
}

TEST(TavSema, PutWakesWaiterAndDeleteFailsIt) {
  int32_t s = tp_os_sema_create("t-sema-wait", 0);
  // Starts at 1, which is neither the success (0) nor the failure (-1) checked below, so a match
  // proves that the wait returned and stored its result.
  std::atomic<int> got{1};
  std::thread waiter([&] { got = tp_os_sema_get(s, TP_OS_WAIT_FOREVER); });
  // May run before or after the waiter reaches its get. Both orders must end the same way, because
  // a put with nobody waiting stays in the count.
  tp_os_sema_put(s);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(tp_os_sema_count_get(s), 0);

  // got still holds 0 from the first round, so the -1 checked at the end can only come from this
  // second wait.
  std::thread waiter2([&] { got = tp_os_sema_get(s, TP_OS_WAIT_FOREVER); });
  std::this_thread::sleep_for(20ms);  // let it block; the result does not depend on it
  tp_os_sema_delete(s);
  waiter2.join();
  EXPECT_EQ(got.load(), -1);
}

// A binary semaphore used as a lock by threads of the layer never lets two of them in at once.
struct SemaLockProbe {
  int32_t sema = -1;
  // Deliberately not atomic: the semaphore alone keeps the two threads' updates apart, so a
  // failure of the lock shows as a wrong total.
  long counter = 0;
  std::atomic<int> done{0};
};

void sema_lock_entry(void* arg) {
  auto* p = static_cast<SemaLockProbe*>(arg);
  for (int i = 0; i < 20000; i++) {
    // A failed take leaves the loop but still reaches the done++ below, so the test ends with a
    // wrong counter instead of waiting out its limit.
    if (tp_os_sema_get(p->sema, TP_OS_WAIT_FOREVER) != 0) break;
    // The read and the write are separate steps so that overlap loses updates: if both threads
    // read 5, both write 6 and one round is missing from the total.
    long v = p->counter;
    p->counter = v + 1;
    tp_os_sema_put(p->sema);
  }
  p->done++;
}

TEST(TavSema, CountNeverGoesBelowZeroUnderContention) {
  SemaLockProbe probe;
  probe.sema = tp_os_sema_create("t-sema-lock", 1);
  ASSERT_GE(probe.sema, 0);
  int32_t a = tp_os_thread_create("t-lock-a", sema_lock_entry, 0xC0, 0, &probe);
  int32_t b = tp_os_thread_create("t-lock-b", sema_lock_entry, 0xC0, 0, &probe);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(board_test::wait_for([&] { return probe.done.load() == 2; }, 120000));
  // Two threads with 20000 rounds each make 40000 if no update was lost. As each take is paired
  // with a put, the count must also be back at its initial 1.
  EXPECT_EQ(probe.counter, 40000);
  EXPECT_EQ(tp_os_sema_count_get(probe.sema), 1);
  tp_os_sema_delete(probe.sema);
}

TEST(TavMutex, NotRecursiveAndOwnerOnly) {
  int32_t m = tp_os_mutex_create("t-mutex", 1);
  ASSERT_GE(m, 0);
  EXPECT_EQ(tp_os_mutex_get(m, TP_OS_WAIT_FOREVER), 0);
  // Uses a zero time-out because the caller holds the mutex itself: an unlimited wait would have
  // nobody left to end it.
  EXPECT_EQ(tp_os_mutex_get(m, 0), -1);  // same thread again
  std::atomic<int> other{0};
  // Becomes 1 only if both calls fail for a thread that is not the owner. The get runs after the
  // refused put, which also shows that the put did not release the mutex.
  std::thread t([&] { other = tp_os_mutex_put(m) == -1 && tp_os_mutex_get(m, 20) == -1; });
  t.join();
  EXPECT_EQ(other.load(), 1);
  EXPECT_EQ(tp_os_mutex_put(m), 0);
  EXPECT_EQ(tp_os_mutex_put(m), -1);
  EXPECT_EQ(tp_os_mutex_delete(m), 0);
}

TEST(TavQueue, FifoOrderFullAndBlockingReceive) {
  tp_os_queue_init();
  int32_t q = tp_os_queue_create("t-queue", sizeof(uint32_t), 3);
  ASSERT_GE(q, 0);
  // Three entries fill the queue to its capacity, so the fourth send must fail both without
  // waiting and after a time-out of 20. The receives then give 1, 2, 3, which shows that the
  // refused sends left nothing behind.
  for (uint32_t v = 1; v <= 3; v++) EXPECT_EQ(tp_os_queue_send(q, &v, 0), 0);
  uint32_t extra = 4;
  EXPECT_EQ(tp_os_queue_send(q, &extra, 0), -1);
  EXPECT_EQ(tp_os_queue_send(q, &extra, 20), -1);
  for (uint32_t v = 1; v <= 3; v++) {
    uint32_t out = 0;
    EXPECT_EQ(tp_os_queue_receive(q, &out, 0), 0);
    EXPECT_EQ(out, v);
  }
  uint32_t out = 0;
  EXPECT_EQ(tp_os_queue_receive(q, &out, 20), -1);

  // A receiver blocked without time-out gets the entry a later sender posts, and a sender
  // blocked on a full queue goes on once there is room.
  std::atomic<uint32_t> received{0};
  std::thread receiver([&] {
    uint32_t v = 0;
    if (tp_os_queue_receive(q, &v, TP_OS_WAIT_FOREVER) == 0) received = v;
  });
  uint32_t v = 42;
  EXPECT_EQ(tp_os_queue_send(q, &v, TP_OS_WAIT_FOREVER), 0);
  receiver.join();
  EXPECT_EQ(received.load(), 42u);

  // Fills the queue again so that the sender has no room until a receive frees a slot. It may
  // block first or arrive after that receive; 99 is queued behind 0, 1 and 2 either way.
  for (uint32_t i = 0; i < 3; i++) tp_os_queue_send(q, &i, 0);
  std::atomic<int> sent{1};
  std::thread sender([&] {
    uint32_t w = 99;
    sent = tp_os_queue_send(q, &w, TP_OS_WAIT_FOREVER);
  });
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(tp_os_queue_receive(q, &out, TP_OS_WAIT_FOREVER), 0);
  sender.join();
  EXPECT_EQ(sent.load(), 0);
  // The sender has been joined, so its entry is already in the queue and no waiting is needed.
  EXPECT_EQ(tp_os_queue_receive(q, &out, 0), 0);
  EXPECT_EQ(out, 99u);

  // Starts at 0, the success value, so the final -1 must have been stored by the receive that the
  // delete ended. The blocked thread gets out as its buffer, which this thread leaves alone until
  // the join.
  std::atomic<int> after_delete{0};
  std::thread blocked([&] { after_delete = tp_os_queue_receive(q, &out, TP_OS_WAIT_FOREVER); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tp_os_queue_delete(q), 0);
  blocked.join();
  EXPECT_EQ(after_delete.load(), -1);
}

TEST(TavQueue, PointerEntriesKeepOwnership) {
  int32_t q = tp_os_queue_create("t-ptr-queue", sizeof(void*), 4);
  auto* rec = new int(7);
  // The queue copies the bytes of the pointer, not the int behind it, hence the address of rec.
  // Whoever receives the entry holds the same address and has to free it, once.
  ASSERT_EQ(tp_os_queue_send(q, &rec, 0), 0);
  int* got = nullptr;
  ASSERT_EQ(tp_os_queue_receive(q, &got, 0), 0);
  EXPECT_EQ(got, rec);
  delete got;
  tp_os_queue_delete(q);
}

// ---- threads -------------------------------------------------------------------------------

struct ThreadProbe {
  std::atomic<size_t> stack{0};
  // Starts at -2 because -1 is a real answer of tp_os_thread_self, given to a thread the layer did
  // not create.
  std::atomic<int32_t> self_id{-2};
  std::atomic<int> wait_result{1};
  int32_t sema = -1;
};

void probe_entry(void* arg) {
  auto* p = static_cast<ThreadProbe*>(arg);
  tp_os_thread_signal_register();
  pthread_attr_t attr;
  size_t size = 0;
  // Asks the running thread for its actual stack size instead of relying on the size requested at
  // creation. The attributes filled in by this call must be destroyed again.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  p->stack = size;
  p->self_id = tp_os_thread_self();
  // Blocks until the thread is deleted.
  p->wait_result = tp_os_sema_get(p->sema, TP_OS_WAIT_FOREVER);
}

TEST(TavThread, BigStackStateAndCooperativeDelete) {
  ThreadProbe probe;
  probe.sema = tp_os_sema_create("t-never", 0);
  int32_t id = tp_os_thread_create("t-probe", probe_entry, 0xC0, 0x1000, &probe);
  ASSERT_GE(id, 0);
  ASSERT_TRUE(board_test::wait_for([&] { return probe.stack.load() != 0; }));
  // The creation asked for 0x1000 (4096) bytes; the measured size may not be below the layer's
  // minimum, whatever was requested.
  EXPECT_GE(probe.stack.load(), TP_OS_THREAD_MIN_STACK);
  EXPECT_EQ(probe.self_id.load(), id);
  tp_os_thread_info_st info;
  ASSERT_EQ(tp_os_thread_info_get(id, &info), 0);
  EXPECT_EQ(info.state, static_cast<uint32_t>(TP_OS_THREAD_RUNNING));
  EXPECT_STREQ(info.name, "t-probe");
  // The wait is woken and fails, the thread ends and its record goes.
  EXPECT_EQ(tp_os_thread_delete(id), 0);
  // Read with no wait in between, so the delete may return only after the entry function has
  // stored its result. The same guarantee lets the probe live on this test's stack.
  EXPECT_EQ(probe.wait_result.load(), -1);
  EXPECT_EQ(tp_os_thread_info_get(id, &info), -1);
  // The test's own thread was not created through the layer, so it has no id there.
  EXPECT_EQ(tp_os_thread_self(), -1);
  tp_os_sema_delete(probe.sema);
}

// Every kind of wait a worker may sit in gives way to a delete.
struct BlockedProbe {
  int kind = 0;
  int32_t id = -1;
  std::atomic<bool> started{false};
  std::atomic<bool> left{false};
};

void blocked_entry(void* arg) {
  auto* p = static_cast<BlockedProbe*>(arg);
  p->started = true;
  // Must hold a full queue entry: the queue for this case is created with entries of 8 bytes.
  uint8_t buf[8];
  switch (p->kind) {
    case 0: tp_os_sema_get(p->id, TP_OS_WAIT_FOREVER); break;
    case 1: tp_os_queue_receive(p->id, buf, TP_OS_WAIT_FOREVER); break;
    case 2: tp_os_thread_sleep(0x7FFFFFFF); break;
    case 3: tp_man_comm_pty_recv(p->id, buf, sizeof(buf), nullptr, TP_OS_WAIT_FOREVER); break;
  }
  // Reached only when the wait returns normally, so left proves that the delete let the function
  // run on to its end instead of killing the thread inside the wait.
  p->left = true;
}

TEST(TavThread, DeleteWakesEveryKindOfWait) {
  tp_os_queue_init();
  // Has to be a writable array, since mkstemp replaces the six X characters with the name it
  // picked.
  char link[] = "/tmp/tav-delete-pty-XXXXXX";
  int fd = mkstemp(link);
  ASSERT_GE(fd, 0);
  close(fd);
  // Indexed by the wait kind used in blocked_entry. Kind 2 is the sleep, which needs no object;
  // its 0 just passes the id check in the loop.
  const int32_t objects[] = {tp_os_sema_create("t-del-sema", 0),
                             tp_os_queue_create("t-del-queue", 8, 2), 0,
                             tp_man_comm_pty_open(link, nullptr)};
  for (int kind = 0; kind < 4; kind++) {
    BlockedProbe probe;
    probe.kind = kind;
    probe.id = objects[kind];
    ASSERT_GE(probe.id, 0) << kind;
    int32_t id = tp_os_thread_create("t-blocked", blocked_entry, 0xC0, 0, &probe);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(board_test::wait_for([&] { return probe.started.load(); }));
    EXPECT_EQ(tp_os_thread_delete(id), 0);
    EXPECT_TRUE(probe.left.load()) << "wait kind " << kind;
  }
  tp_os_sema_delete(objects[0]);
  tp_os_queue_delete(objects[1]);
  tp_man_comm_pty_close(objects[3]);
}

// A wake-up ends the wait a thread is in, once: its next wait is an ordinary one.
struct WakeProbe {
  int kind = 0;
  int32_t id = -1;
  int fd = -1;
  std::atomic<bool> started{false};
  // 99 means that the wait has not returned yet. The test polls second for a change from it, which
  // implies that first is set as well.
  std::atomic<int32_t> first{99};
  std::atomic<int32_t> second{99};
};

int32_t wake_probe_wait(WakeProbe* p, int32_t timeout_ms) {
  struct pollfd pfd = {p->fd, POLLIN, 0};
  switch (p->kind) {
    case 0: return tp_os_thread_poll(&pfd, 1, timeout_ms);
    case 1: return tp_os_sema_get(p->id, timeout_ms);
    default: {
      uint8_t buf[8];
      return tp_man_comm_pty_recv(p->id, buf, sizeof(buf), nullptr, timeout_ms);
    }
  }
}

void wake_entry(void* arg) {
  auto* p = static_cast<WakeProbe*>(arg);
  p->started = true;
  // Without a limit and with nothing arriving, this wait can end only through the wake-up. The
  // second has a limit of 50, so it returns even though no further wake-up comes.
  p->first = wake_probe_wait(p, TP_OS_WAIT_FOREVER);
  p->second = wake_probe_wait(p, 50);
}

TEST(TavThread, WakeEndsTheCurrentWaitOnce) {
  int pipe_fds[2];
  // Nothing is written to the pipe and both ends stay open during the cases, so a poll on the read
  // end sees neither data nor a hang-up.
  ASSERT_EQ(pipe(pipe_fds), 0);
  char link[] = "/tmp/tav-wake-pty-XXXXXX";
  int fd = mkstemp(link);
  ASSERT_GE(fd, 0);
  close(fd);
  const int32_t pty = tp_man_comm_pty_open(link, nullptr);
  ASSERT_GE(pty, 0);
  // A client attached and silent: the reader blocks on it.
  const int client = open(link, O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);
  const int32_t sema = tp_os_sema_create("t-wake-sema", 0);
  // Only the poll gives different values for woken and timed out, so it is the case that would
  // reveal a wake-up left pending for the second wait. For the semaphore and the pty both values
  // agree, and the return of the unlimited first wait is the proof.
  const struct {
    int kind;
    int32_t id;
    int32_t woken;    // what the woken wait gives
    int32_t timeout;  // what the next wait gives when nothing happens
  } cases[] = {
      {0, -1, TP_OS_POLL_WOKEN, 0},
      {1, sema, -1, -1},
      {2, pty, 0, 0},
  };
  for (const auto& c : cases) {
    WakeProbe probe;
    probe.kind = c.kind;
    probe.id = c.id;
    probe.fd = pipe_fds[0];
    const int32_t id = tp_os_thread_create("t-wake", wake_entry, 0xC0, 0, &probe);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(board_test::wait_for([&] { return probe.started.load(); }));
    // Woken whether it is in its wait already or about to enter it.
    EXPECT_EQ(tp_os_thread_wake(id), 0);
    ASSERT_TRUE(board_test::wait_for([&] { return probe.second.load() != 99; })) << c.kind;
    EXPECT_EQ(probe.first.load(), c.woken) << "wait kind " << c.kind;
    EXPECT_EQ(probe.second.load(), c.timeout) << "wait kind " << c.kind;
    EXPECT_EQ(tp_os_thread_delete(id), 0);
  }
  EXPECT_EQ(tp_os_thread_wake(0x7FFF), -1);
  close(client);
  tp_man_comm_pty_close(pty);
  tp_os_sema_delete(sema);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  unlink(link);
}

void ending_entry(void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }

// A thread that returns by itself keeps its record: the info call still succeeds and reports the
// ended state until the delete. Creating a thread without an entry function is refused.
TEST(TavThread, EndedThreadReportsState) {
  std::atomic<int> ran{0};
  int32_t id = tp_os_thread_create("t-end", ending_entry, 0, 0, &ran);
  ASSERT_GE(id, 0);
  tp_os_thread_info_st info{};
  ASSERT_TRUE(board_test::wait_for([&] {
    return tp_os_thread_info_get(id, &info) == 0 && info.state == TP_OS_THREAD_ENDED;
  }));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(tp_os_thread_delete(id), 0);
  EXPECT_EQ(tp_os_thread_create("t-null", nullptr, 0, 0, nullptr), -1);
}

// ---- message service -----------------------------------------------------------------------

struct Delivery {
  uint32_t msg_id;
  std::string data;
  std::thread::id thread;
};

std::mutex g_deliveries_mu;
std::vector<Delivery> g_deliveries;
std::atomic<int> g_handler_depth{0};
std::atomic<int> g_nested{0};

int32_t record_handler(uint32_t msg_id, void* data, uint32_t length) {
  // fetch_add gives the previous depth, so a value other than 0 means that another handler call is
  // still running, on this thread or on a different one.
  if (g_handler_depth.fetch_add(1) != 0) g_nested++;
  {
    // The lock covers just the append and is released before the post below. If the post ran the
    // handler directly, that call would then be counted as nested instead of deadlocking on this
    // mutex.
    std::lock_guard<std::mutex> g(g_deliveries_mu);
    g_deliveries.push_back({msg_id, std::string(static_cast<char*>(data), length),
                            std::this_thread::get_id()});
  }
  if (msg_id == 0x7001) {
    // A post from inside the handler: it must run after this handler returned.
    const char more[] = "from-handler";
    tp_comm_channel_post_msg(0, 0x7002, more, sizeof(more) - 1);
    // Keeps the depth at 1 for a while after the post, giving a dispatcher that overlaps handlers
    // the time to be caught.
    std::this_thread::sleep_for(20ms);
  }
  g_handler_depth--;
  return 0;
}

TEST(TavComm, PostsCopyDataAndRunInOrderOnTheDispatcher) {
  ASSERT_EQ(tp_comm_init(1), 0);
  ASSERT_GE(tp_comm_channel_create("T_CHAN", record_handler), 0);
  EXPECT_EQ(tp_comm_channel_create("T_CHAN", record_handler), -1);
  ASSERT_EQ(tp_comm_channel_reg_msg("T_CHAN", 0x7000), 0);
  ASSERT_EQ(tp_comm_channel_reg_msg("T_CHAN", 0x7001), 0);
  ASSERT_EQ(tp_comm_channel_reg_msg("T_CHAN", 0x7002), 0);
  EXPECT_EQ(tp_comm_channel_reg_msg("NO_CHAN", 0x7003), -1);
  // 0x7FFF was never registered with a channel, so there is no handler to deliver it to and the
  // post fails.
  EXPECT_EQ(tp_comm_channel_post_msg(0, 0x7FFF, "x", 1), -1);

  char buf[16];
  for (int i = 0; i < 5; i++) {
    snprintf(buf, sizeof(buf), "msg-%d", i);
    ASSERT_EQ(tp_comm_channel_post_msg(0, 0x7000, buf, static_cast<uint32_t>(strlen(buf))), 0);
    memset(buf, 'X', sizeof(buf));  // the library has its own copy
  }
  ASSERT_EQ(tp_comm_channel_post_msg(0, 0x7001, "trigger", 7), 0);
  ASSERT_TRUE(board_test::wait_for([] {
    std::lock_guard<std::mutex> g(g_deliveries_mu);
    // Five plain messages, the trigger and the one posted by the handler make 7.
    return g_deliveries.size() == 7;
  }));
  std::lock_guard<std::mutex> g(g_deliveries_mu);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(g_deliveries[i].msg_id, 0x7000u);
    EXPECT_EQ(g_deliveries[i].data, "msg-" + std::to_string(i));
  }
  EXPECT_EQ(g_deliveries[5].msg_id, 0x7001u);
  EXPECT_EQ(g_deliveries[6].msg_id, 0x7002u);
  EXPECT_EQ(g_deliveries[6].data, "from-handler");
  EXPECT_EQ(g_nested.load(), 0);
  for (const Delivery& d : g_deliveries) {
    EXPECT_NE(d.thread, std::this_thread::get_id());
    // All deliveries share one thread, and it is not the one that posted the first six.
    EXPECT_EQ(d.thread, g_deliveries[0].thread);
  }
}

// ---- timers --------------------------------------------------------------------------------

struct TimerProbe {
  std::atomic<int> fired{0};
  int32_t id = -1;
  int restart_until = 0;
};

void count_cb(void* arg) {
  auto* p = static_cast<TimerProbe*>(arg);
  int n = ++p->fired;
  // With restart_until 3, the first and second calls restart the timer and the third does not, so
  // it fires exactly 3 times. The default of 0 never restarts.
  if (n < p->restart_until) tp_os_timer_restart(p->id, 5);
}

TEST(TavTimer, OneShotPeriodicStopRestartAndDelete) {
  TimerProbe once;
  once.id = tp_os_timer_create("t-once", count_cb, &once, 10, 0);
  ASSERT_GE(once.id, 0);
  ASSERT_EQ(tp_os_timer_restart(once.id, 0), 0);
  ASSERT_TRUE(board_test::wait_for([&] { return once.fired.load() == 1; }));

  TimerProbe chained;  // restarted from its own callback
  chained.restart_until = 3;
  // The id is stored before the restart below because the callback passes it on to restart its own
  // timer.
  chained.id = tp_os_timer_create("t-chain", count_cb, &chained, 5, 0);
  tp_os_timer_restart(chained.id, 5);
  ASSERT_TRUE(board_test::wait_for([&] { return chained.fired.load() == 3; }));

  TimerProbe periodic;
  // The last argument makes the difference to the timers above: with 1, a single restart leads to
  // repeated firing; with 0, each restart gives one call.
  periodic.id = tp_os_timer_create("t-period", count_cb, &periodic, 5, 1);
  tp_os_timer_restart(periodic.id, 0);
  ASSERT_TRUE(board_test::wait_for([&] { return periodic.fired.load() >= 3; }));
  EXPECT_EQ(tp_os_timer_stop(periodic.id), 0);
  EXPECT_EQ(tp_os_timer_delete(periodic.id), 0);
  // Taken after the delete and compared again at the end of the test, so no callback may run once
  // the delete has returned.
  const int after = periodic.fired.load();

  // A stopped timer never fires; deleting twice fails.
  TimerProbe stopped;
  stopped.id = tp_os_timer_create("t-stopped", count_cb, &stopped, 10000, 0);
  tp_os_timer_restart(stopped.id, 10000);
  EXPECT_EQ(tp_os_timer_stop(stopped.id), 0);
  EXPECT_EQ(tp_os_timer_delete(stopped.id), 0);
  EXPECT_EQ(tp_os_timer_delete(stopped.id), -1);
  EXPECT_EQ(tp_os_timer_restart(stopped.id, 1), -1);
  EXPECT_EQ(periodic.fired.load(), after);
  EXPECT_EQ(once.fired.load(), 1);
  tp_os_timer_delete(once.id);
  tp_os_timer_delete(chained.id);
}

TEST(TavMisc, AssertDoesNotEndTheProcessAndMemoryIsPlain) {
  // The condition is false on purpose; that the following lines run at all is the check.
  tp_os_assert(1 == 2);
  void* p = tp_os_mem_malloc(16);
  ASSERT_NE(p, nullptr);
  free(p);  // interchangeable with tp_os_mem_free
  tp_os_mem_free(malloc(4));
  EXPECT_EQ(g_pf_task_pri_tbl[44] != 0, true);
  EXPECT_EQ(kt_tav_exit_flag.load(), 0u);
}

}  // namespace
