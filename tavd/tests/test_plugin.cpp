// Plug-in registry: built-in rows, registration order and limits, loading, reconfiguration,
// the unsolicited and uplink hand-over, and the user plug-in library loaded by path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "test_spawn.h"
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavd/at_line.h"
#include "tavd/channel.h"
#include "tavd/distribution.h"
#include "tavd/plugin.h"
#include "tavd_test_env.h"

// Exercises the plug-in registry through its public calls, with descriptors whose callbacks only
// record that they ran. A test builds a descriptor with make(), registers and perhaps loads it,
// then compares g_calls with the expected order and reads the slots back through slot_of() and
// find(). The fixture clears the recorder and the scripted results before each test. No test
// removes the descriptors it registers, so each picks names of its own. The last group compiles
// small C libraries into a temporary directory and has the registry load them by path.
extern char** environ;

namespace {

// What the test plug-ins saw, in call order.
std::vector<std::string> g_calls;
// Returned by t_config. Non-zero makes a load fail with that same value, and makes a
// reconfiguration go on to the release callback.
int32_t g_config_result = 0;
int32_t g_release_result = 0;
// Starts at 99 so that the 2 expected after a load can only come from a t_config call. SetUp does
// not reset it.
uint32_t g_config_state = 99;

int32_t t_init(uint32_t phone) {
  g_calls.push_back("init" + std::to_string(phone));
  return 0;
}
int32_t t_init_fail(uint32_t) {
  g_calls.push_back("init-fail");
  // Differs from -1 on purpose of the check: the load test expects -1, so an init error is not
  // passed through, while a config error is.
  return -5;
}
int32_t t_release(uint32_t phone) {
  g_calls.push_back("release" + std::to_string(phone));
  return g_release_result;
}
int32_t t_config(tel_msg_state_ind_st* rec) {
  g_calls.push_back("config" + std::to_string(rec->phone_id));
  g_config_state = rec->state;
  return g_config_result;
}
int32_t t_unsol_a(uint32_t, uint8_t*, uint16_t*, uint8_t) {
  g_calls.push_back("unsol-a");
  return 0;
}
int32_t t_unsol_b(uint32_t, uint8_t*, uint16_t*, uint8_t flag) {
  // Records the flag as well, so a test can see that it arrives unchanged; t_unsol_a ignores it.
  g_calls.push_back("unsol-b" + std::to_string(flag));
  return 0;
}
// Consumes lines that start with "EAT" and answers them.
int32_t t_distribute(uint32_t, uint8_t* data, uint16_t* length, uint8_t* reply,
                     uint16_t* reply_length) {
  // The length is tested first because the data has no terminator to stop memcmp on a shorter
  // line. "EAT\r" comes in with length 4 and leaves with 0, which marks it as consumed.
  if (*length >= 3 && memcmp(data, "EAT", 3) == 0) {
    *length = 0;
    const char text[] = "\r\nEATEN\r\n";
    // The terminating zero stays out of the reply: the array has 10 bytes, so 9 are copied and
    // reported.
    memcpy(reply, text, sizeof(text) - 1);
    *reply_length = sizeof(text) - 1;
  }
  // The result is 0 whether or not the line was taken; only the changed length tells the two
  // apart.
  return 0;
}

atiext_aep_st make(const char* name) {
  // Zeroing the whole descriptor leaves every callback null, so a test sets just those it needs,
  // and keeps the last byte of the name zero after strncpy.
  atiext_aep_st aep{};
  strncpy(aep.name, name, sizeof(aep.name) - 1);
  return aep;
}

atiext_aep_st slot_of(uint32_t phone, uint32_t slot) {
  atiext_aep_st out{};
  EXPECT_EQ(tp_atiext_get_aep(phone, slot, &out), 0);
  return out;
}

// Slot of a name on a phone, or -1.
int find(uint32_t phone, const char* name) {
  for (uint32_t i = 0; i < ATIEXT_AEP_MAX_NUM; ++i) {
    atiext_aep_st a = slot_of(phone, i);
    // The state is checked before the name, so text left in a free slot cannot count as a match.
    if (a.state != ATIEXT_AEP_STATE_FREE && strcmp(a.name, name) == 0) return static_cast<int>(i);
  }
  // Callers that cast the result to uint32_t need the name to be present, since -1 would turn into
  // 4294967295.
  return -1;
}

class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    tavd_test_init();
    g_calls.clear();
    g_config_result = 0;
    g_release_result = 0;
  }
};

TEST_F(Plugin, BuiltInRowsFillSlotsZeroToTwoOfBothPhones) {
  const char* names[] = {ATIEXT_AEP_NAME_MODEM, ATIEXT_AEP_NAME_FLASHACC, ATIEXT_AEP_NAME_CLOUD};
  for (uint32_t phone = 0; phone < 2; ++phone) {
    for (uint32_t i = 0; i < 3; ++i) {
      atiext_aep_st a = slot_of(phone, i);
      EXPECT_NE(a.state, ATIEXT_AEP_STATE_FREE);
      EXPECT_STREQ(a.name, names[i]);
      EXPECT_NE(a.unsolicited, nullptr);
      EXPECT_EQ(a.distribute, nullptr);
    }
  }
  // Clearing keeps them.
  tp_atiext_aep_tables_clear();
  // One slot stands for all here: the last built-in row on the second phone.
  EXPECT_STREQ(slot_of(1, 2).name, ATIEXT_AEP_NAME_CLOUD);
}

TEST_F(Plugin, RegistrationRefusals) {
  atiext_aep_st dup = make(ATIEXT_AEP_NAME_MODEM);
  EXPECT_EQ(tp_atiext_register_aep(&dup, 0), -1);
  atiext_aep_st empty = make("");
  EXPECT_EQ(tp_atiext_register_aep(&empty, 0), -1);
  EXPECT_EQ(tp_atiext_register_aep(nullptr, 0), -1);
  atiext_aep_st ok = make("REFUSALS");
  // The descriptor is valid in itself, so the phone number is the only reason to refuse it: phones
  // are 0 and 1.
  EXPECT_EQ(tp_atiext_register_aep(&ok, 2), -1);
  EXPECT_EQ(find(0, "REFUSALS"), -1);
}

TEST_F(Plugin, FillsFirstFreeSlotsInOrderUntilTheTableIsFull) {
  // Phone 1 is used only here: its table holds the three built-ins and nothing else.
  int first = find(1, "FILL0");
  // The slot numbers expected below hold only if this table has nothing but the built-ins in slots
  // 0 to 2.
  ASSERT_EQ(first, -1);
  for (int i = 0; i < ATIEXT_AEP_MAX_NUM - 3; ++i) {
    atiext_aep_st a = make(("FILL" + std::to_string(i)).c_str());
    ASSERT_EQ(tp_atiext_register_aep(&a, 1), 0) << i;
    // FILL0 goes to slot 3, FILL1 to slot 4, and the last one to slot ATIEXT_AEP_MAX_NUM - 1.
    EXPECT_EQ(find(1, a.name), 3 + i);
    EXPECT_EQ(slot_of(1, static_cast<uint32_t>(3 + i)).state, ATIEXT_AEP_STATE_REGISTERED);
  }
  // A new name, so the refusal comes from the full table and not from the duplicate check.
  atiext_aep_st extra = make("FILL-EXTRA");
  EXPECT_EQ(tp_atiext_register_aep(&extra, 1), -1);
  EXPECT_EQ(find(1, "FILL-EXTRA"), -1);
}

TEST_F(Plugin, LongNamesAreCutTo39Characters) {
  atiext_aep_st a{};
  memset(a.name, 'N', sizeof(a.name));  // no terminating zero
  ASSERT_EQ(tp_atiext_register_aep(&a, 0), 0);
  // find() compares whole names, so a stored name of 38 or 40 characters would not match.
  EXPECT_NE(find(0, std::string(39, 'N').c_str()), -1);
}

TEST_F(Plugin, LoadRunsConfigWithStateTwoThenInit) {
  atiext_aep_st a = make("LOADER");
  a.init = t_init;
  a.config = t_config;
  ASSERT_EQ(tp_atiext_register_aep(&a, 0), 0);
  EXPECT_EQ(tp_atiext_load_aep("LOADER", 0), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"config0", "init0"}));
  EXPECT_EQ(g_config_state, 2u);
  EXPECT_EQ(slot_of(0, static_cast<uint32_t>(find(0, "LOADER"))).state, ATIEXT_AEP_STATE_LOADED);
  // Loaded already: nothing runs again.
  EXPECT_EQ(tp_atiext_load_aep("LOADER", 0), 0);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(tp_atiext_load_aep("ABSENT", 0), -1);
  EXPECT_EQ(tp_atiext_load_aep(nullptr, 0), -1);
  EXPECT_EQ(tp_atiext_load_aep("LOADER", 7), -1);
}

TEST_F(Plugin, LoadFailuresLeaveTheDescriptorRegistered) {
  atiext_aep_st cfg = make("CFG-FAILS");
  cfg.init = t_init;
  cfg.config = t_config;
  ASSERT_EQ(tp_atiext_register_aep(&cfg, 0), 0);
  // Any non-zero value would do; 7 shows that the load hands back the config result itself. The
  // init callback must not run after it.
  g_config_result = 7;
  EXPECT_EQ(tp_atiext_load_aep("CFG-FAILS", 0), 7);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"config0"}));

  // g_config_result is still 7 from here on, but neither this descriptor nor the next has a config
  // callback, so their failures come from init alone.
  atiext_aep_st no_init = make("NO-INIT");
  ASSERT_EQ(tp_atiext_register_aep(&no_init, 0), 0);
  EXPECT_EQ(tp_atiext_load_aep("NO-INIT", 0), -1);

  atiext_aep_st bad_init = make("BAD-INIT");
  bad_init.init = t_init_fail;
  ASSERT_EQ(tp_atiext_register_aep(&bad_init, 0), 0);
  EXPECT_EQ(tp_atiext_load_aep("BAD-INIT", 0), -1);
  for (const char* name : {"CFG-FAILS", "NO-INIT", "BAD-INIT"}) {
    EXPECT_EQ(slot_of(0, static_cast<uint32_t>(find(0, name))).state,
              ATIEXT_AEP_STATE_REGISTERED)
        << name;
  }
}

TEST_F(Plugin, FailingReconfigurationReleasesAndAllowsALaterLoad) {
  atiext_aep_st a = make("RECONF");
  a.init = t_init;
  a.release = t_release;
  a.config = t_config;
  ASSERT_EQ(tp_atiext_register_aep(&a, 0), 0);
  ASSERT_EQ(tp_atiext_load_aep("RECONF", 0), 0);
  const uint32_t slot = static_cast<uint32_t>(find(0, "RECONF"));

  // A failing release keeps it loaded.
  g_calls.clear();
  // Set only after the load above, which needs a config result of 0.
  g_config_result = 1;
  g_release_result = -1;
  tel_msg_state_ind_st rec{0, 0, 0};
  // The call returns 0 although config and release both failed: those failures show only in the
  // slot state.
  EXPECT_EQ(tp_atiext_config_hls(&rec), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"config0", "release0"}));
  EXPECT_EQ(slot_of(0, slot).state, ATIEXT_AEP_STATE_LOADED);

  g_release_result = 0;
  EXPECT_EQ(tp_atiext_config_hls(&rec), 0);
  EXPECT_EQ(slot_of(0, slot).state, ATIEXT_AEP_STATE_REGISTERED);

  // Back to loaded on the next successful load.
  g_config_result = 0;
  EXPECT_EQ(tp_atiext_load_aep("RECONF", 0), 0);
  EXPECT_EQ(slot_of(0, slot).state, ATIEXT_AEP_STATE_LOADED);

  EXPECT_EQ(tp_atiext_config_hls(nullptr), -1);
  tel_msg_state_ind_st bad{2, 0, 0};
  EXPECT_EQ(tp_atiext_config_hls(&bad), -1);
  // Clean up: a later test's state indication must not release it.
  g_config_result = 0;
}

TEST_F(Plugin, UnsolicitedTextReachesLoadedPluginsInSlotOrder) {
  atiext_aep_st a = make("UNSOL-A");
  a.init = t_init;
  a.unsolicited = t_unsol_a;
  // B is loaded before A further down, yet A is expected to run first, because the order follows
  // the slots and not the loads.
  atiext_aep_st b = make("UNSOL-B");
  b.init = t_init;
  b.unsolicited = t_unsol_b;
  // Shares t_unsol_a with the first plug-in, so a wrong call to it would show up as an extra
  // "unsol-a".
  atiext_aep_st idle = make("UNSOL-IDLE");  // registered, never loaded
  idle.unsolicited = t_unsol_a;
  ASSERT_EQ(tp_atiext_register_aep(&a, 0), 0);
  ASSERT_EQ(tp_atiext_register_aep(&b, 0), 0);
  ASSERT_EQ(tp_atiext_register_aep(&idle, 0), 0);
  ASSERT_EQ(tp_atiext_load_aep("UNSOL-B", 0), 0);
  ASSERT_EQ(tp_atiext_load_aep("UNSOL-A", 0), 0);
  g_calls.clear();
  uint8_t text[] = "\r\n+CREG: 1\r\n";
  uint16_t len = sizeof(text) - 1;
  atiext_handle_aep_unsolited_com(0, text, &len, 0);
  uint16_t none = 0;
  // A null text of length 0 is still handed to the plug-ins, with its flag: this gives the last
  // two entries, "unsol-a" and "unsol-b3".
  atiext_handle_aep_unsolited_com(0, nullptr, &none, 3);
  atiext_handle_aep_unsolited_com(5, text, &len, 0);  // no such phone: nothing runs
  EXPECT_EQ(g_calls, (std::vector<std::string>{"unsol-a", "unsol-b0", "unsol-a", "unsol-b3"}));
}

TEST_F(Plugin, ConsumedUplinkLineStaysHereAndItsReplyIsQueued) {
  atiext_aep_st a = make("EATER");
  a.init = t_init;
  a.distribute = t_distribute;
  ASSERT_EQ(tp_atiext_register_aep(&a, 0), 0);
  ASSERT_EQ(tp_atiext_load_aep("EATER", 0), 0);
  const uint8_t channel = 5;
  // Channels count from 1, so channel 5 is at index 4. It has to belong to phone 0, where EATER is
  // registered, or the plug-in would not see the lines.
  ASSERT_EQ(g_atiext_channel[channel - 1].phone_id.load(), 0u);
  // Starts from an empty queue, so that the emptiness check holds and the first node taken later
  // is the plug-in's reply.
  tp_atiext_free_all_node_in_queue(channel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE);

  uint8_t keep[] = "KEEP\r";
  uint16_t keep_len = 5;
  EXPECT_EQ(atiext_handle_aep_distribute_data(channel, keep, &keep_len), 0);
  EXPECT_EQ(keep_len, 5);
  EXPECT_EQ(dt_queue_is_empty(channel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE), 1);

  uint8_t eat[] = "EAT\r";
  uint16_t eat_len = 4;
  EXPECT_EQ(atiext_handle_aep_distribute_data(channel, eat, &eat_len), 0);
  EXPECT_EQ(eat_len, 0);
  atiext_buffer_node_t* node =
      dt_take_first_node_in_queue(channel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(node->data) + node->offset, node->length),
            "\r\nEATEN\r\n");
  // The node was taken out of the queue above, so it is up to this test to release it once the
  // text has been compared.
  dt_release_taken_node(channel, ATIEXT_CHANNEL_LOCAL_RESPONSE_QUEUE, node, 1);
  EXPECT_EQ(atiext_handle_aep_distribute_data(0, eat, &eat_len), -1);
}

TEST_F(Plugin, ModemPluginNeedsALineFeedAndValidLucValues) {
  struct Case {
    const char* text;
    int32_t result;
  } cases[] = {
      {"", -1},                   // length 0
      {"^DEXCEPTINFO: 1", -1},    // no line feed: nothing happens
      {"\r\n^LUC: 300,1\r\n", -1},  // out of range
      {"\r\n^LUC: 3\r\n", -1},      // one value only
      {"\r\n^LUC: a,1\r\n", -1},
      {"\r\n+CREG: 1\r\n", 0},      // not the plug-in's
  };
  for (const Case& c : cases) {
    // The call takes a writable buffer and a separate length, hence the copy of the literal;
    // size() leaves out the terminating zero.
    std::string text = c.text;
    uint16_t len = static_cast<uint16_t>(text.size());
    EXPECT_EQ(aep_modem_dealwith_special_unsol_msg(
                  0, reinterpret_cast<uint8_t*>(text.data()), &len, 0),
              c.result)
        << c.text;
  }
  uint16_t none = 0;
  EXPECT_EQ(aep_modem_dealwith_special_unsol_msg(0, nullptr, &none, 1), -1);
}

// ---- User plug-in library --------------------------------------------------------------------

std::string source_dir() {
  // The path is the one given to the compiler. If it was relative, the tests must run from a
  // directory where it still resolves.
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/'));
}

// Compiles the test user library into path with extra defines; -> true on success.
bool build_user_lib(const std::string& path, const std::vector<std::string>& defines) {
  // The host running the tests needs a C compiler named cc; the headers and the source are found
  // relative to this test's own directory.
  std::vector<std::string> args = {"cc",     "-shared", "-fPIC", "-O1", "-o", path,
                                   "-I" + source_dir() + "/../include",
                                   "-I" + source_dir() + "/../../platform/tel/include",
                                   source_dir() + "/test_plugin_user_lib.c"};
  for (const std::string& d : defines) args.push_back(d);
  return tavd_test::run_and_wait(args);
}

class UserPlugin : public Plugin {
 protected:
  // Runs once for the whole group, not per test, which is why the directory name is a static
  // member.
  static void SetUpTestSuite() {
    // Must be a writable array: mkdtemp replaces the X characters in place, and the result is the
    // directory's real name.
    char tmpl[] = "/tmp/tavd-user-plugin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(build_user_lib(dir_ + "/ok.so", {}));
    ASSERT_TRUE(build_user_lib(dir_ + "/refuses.so", {"-DUSER_REGISTER_RESULT=1"}));
    ASSERT_TRUE(build_user_lib(dir_ + "/nofunc.so", {"-DUSER_NO_REGISTER=1"}));
  }
  static void TearDownTestSuite() {
    // rmdir removes only an empty directory, so a library variant added to the set-up has to be
    // added to this list too.
    for (const char* f : {"/ok.so", "/refuses.so", "/nofunc.so"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  static std::string dir_;
};
std::string UserPlugin::dir_;

TEST_F(UserPlugin, FailuresRegisterNothing) {
  EXPECT_EQ(plugin_user_init_path((dir_ + "/missing.so").c_str()), -1);
  EXPECT_EQ(plugin_user_init_path(nullptr), -1);
  EXPECT_EQ(plugin_user_init_path((dir_ + "/nofunc.so").c_str()), -1);
  EXPECT_EQ(plugin_user_init_path((dir_ + "/refuses.so").c_str()), -1);
  // Covers all four failed starts at once. It would fail after a successful start that left this
  // name in the table.
  EXPECT_EQ(find(0, ATIEXT_AEP_NAME_USER), -1);
  // The default path is absent on this host: a normal start without the user plug-in.
  if (access(PLUGIN_USER_LIB_PATH, F_OK) != 0) {
    EXPECT_EQ(plugin_user_init(), -1);
  }
}

TEST_F(UserPlugin, LoadedLibraryRegistersAndInitsOnPhoneZero) {
  const std::string path = dir_ + "/ok.so";
  ASSERT_EQ(plugin_user_init_path(path.c_str()), 0);
  const int slot = find(0, ATIEXT_AEP_NAME_USER);
  // Slots 0 to 2 belong to the built-in rows, so a user plug-in can come no earlier than slot 3.
  ASSERT_GE(slot, 3);
  atiext_aep_st a = slot_of(0, static_cast<uint32_t>(slot));
  EXPECT_EQ(a.state, ATIEXT_AEP_STATE_LOADED);
  EXPECT_NE(a.init, nullptr);
  EXPECT_NE(a.release, nullptr);
  EXPECT_EQ(a.config, nullptr);
  EXPECT_EQ(a.unsolicited, nullptr);
  EXPECT_EQ(a.distribute, nullptr);

  // The same handle the registry opened (the library stays loaded).
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD yields null unless the library is already in the process, so the counters read
  // below are the ones its init changed, not those of a fresh copy.
  ASSERT_NE(lib, nullptr);
  auto calls = reinterpret_cast<int32_t (*)()>(dlsym(lib, "user_test_init_calls"));
  auto phone = reinterpret_cast<int32_t (*)()>(dlsym(lib, "user_test_init_phone"));
  auto table = reinterpret_cast<int32_t (*)()>(dlsym(lib, "user_test_table_slot"));
  auto given = reinterpret_cast<int32_t (*)()>(dlsym(lib, "user_test_entries_given"));
  // Checked before any of them is called, since dlsym gives null for a missing symbol.
  ASSERT_TRUE(calls && phone && table && given);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(phone(), 0);
  EXPECT_TRUE(given());
  // Its init registered a command table through the record.
  EXPECT_GE(table(), 0);
  // Gives back the command table that init took on phone 0, so it does not stay occupied.
  EXPECT_EQ(tp_atiext_unregister_ext_at_cmd(static_cast<uint32_t>(table()), 0), 0);

  // A second start finds AEP_USER loaded already: its init does not run again.
  EXPECT_EQ(plugin_user_init_path(path.c_str()), 0);
  EXPECT_EQ(calls(), 1);
  // Drops only the reference taken by the dlopen in this test. The registry's own one keeps the
  // library mapped, which the callback pointers in the slot depend on.
  dlclose(lib);
}

}  // namespace
