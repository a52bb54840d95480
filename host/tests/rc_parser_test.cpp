/*
 * Feeds inline rc text to parse_rc, and single lines to split_words, then checks the resulting
 * Config or words. No file is read. Expected line numbers are counted by hand from the "\n" pieces
 * of each text, so adding or removing a line there shifts them.
 */
#include "rc_parser.h"

#include <gtest/gtest.h>

namespace board_init {
namespace {

TEST(RcParser, ServicesOptionsAndActions) {
  Config c = parse_rc(
      "# comment\n"
      "service dummy /system/bin/sleep 1000 \"two words\"\n"
      "    disabled\n"
      "    oneshot\n"
      "    class main\n"
      "    user radio\n"
      "    group radio system\n"
      "    setenv K v\n"
      "\n"
      "on boot\n"
      "    setprop a.b \"x y\"\n"
      "    start dummy\n"
      "on property:x.y=1\n"
      "    restart dummy\n"
      "on property:any.value=*\n"
      "    stop dummy\n",
      "t.rc");
  // The streamed c.errors[0] is evaluated only when the assertion fails, that is when there is an
  // error to show.
  ASSERT_TRUE(c.errors.empty()) << c.errors[0];
  ASSERT_EQ(c.services.size(), 1u);
  const Service& s = c.services[0];
  EXPECT_EQ(s.name, "dummy");
  EXPECT_EQ(s.argv, (std::vector<std::string>{"/system/bin/sleep", "1000", "two words"}));
  EXPECT_TRUE(s.disabled);
  EXPECT_TRUE(s.oneshot);
  EXPECT_EQ(s.klass, "main");
  EXPECT_EQ(s.user, "radio");
  EXPECT_EQ(s.env.at("K"), "v");
  ASSERT_EQ(c.actions.size(), 3u);
  EXPECT_EQ(c.actions[0].trigger, "boot");
  ASSERT_EQ(c.actions[0].commands.size(), 2u);
  EXPECT_EQ(c.actions[0].commands[0].args, (std::vector<std::string>{"setprop", "a.b", "x y"}));
  EXPECT_EQ(c.actions[1].prop_name, "x.y");
  EXPECT_EQ(c.actions[1].prop_value, "1");
  // The parser stores "*" as plain text; it does no matching itself.
  EXPECT_EQ(c.actions[2].prop_value, "*");
}

// Each bad line is reported with its own line number and skipped; the rest still counts.
TEST(RcParser, MalformedLinesReportedWithLineNumbers) {
  struct Case {
    const char* line;
    const char* what;
  } cases[] = {
      {"bogus word", "bad service option 'bogus'"},
      {"service", "needs a name"},
      {"service x", "needs a name"},
      {"service x relative/path", "absolute path"},
      {"service bad/name /bin/true", "bad service name"},
      {"service a_name_much_longer_than_fits /bin/true", "bad service name"},
      {"service first /bin/true", "defined twice"},
      {"on", "exactly one trigger"},
      {"on property:novalue", "without '='"},
      {"on weird:thing", "unknown trigger"},
      {"service quote /bin/echo \"open", "unterminated quote"},
  };
  for (const auto& k : cases) {
    std::string text = std::string("service first /bin/true\n    oneshot\n") + k.line +
                       "\nservice last /bin/true\n    frobnicate\n    disabled\n";
    Config c = parse_rc(text, "/init.rc");
    // Exactly two: a rejected header must not cause further errors.
    ASSERT_EQ(c.errors.size(), 2u) << k.line;
    EXPECT_NE(c.errors[0].find("/init.rc:3: "), std::string::npos) << c.errors[0];
    EXPECT_NE(c.errors[0].find(k.what), std::string::npos) << c.errors[0];
    EXPECT_NE(c.errors[1].find("/init.rc:5: bad service option 'frobnicate'"), std::string::npos) << c.errors[1];
    ASSERT_GE(c.services.size(), 2u) << k.line;
    EXPECT_TRUE(c.services[0].oneshot);
    EXPECT_EQ(c.services.back().name, "last");
    // "disabled" follows the bad option, so this shows that an error inside a service does not
    // close its section.
    EXPECT_TRUE(c.services.back().disabled);
  }
}

TEST(RcParser, LineOutsideAnySection) {
  Config c = parse_rc("\n  start x\nservice s /bin/true\n", "f");
  ASSERT_EQ(c.errors.size(), 1u);
  EXPECT_EQ(c.errors[0], "f:2: 'start' outside a service or action (line skipped)");
  EXPECT_EQ(c.services.size(), 1u);
}

TEST(RcParser, BadCommandsAndContinuation) {
  Config c = parse_rc(
      "on boot\n"
      "    start\n"
      "    setprop only.name\n"
      "    setprop " + std::string(40, 'n') + " v\n"
      "    explode now\n"
      "    start \\\n"
      "        joined\n"
      "    setprop ok.name 1\n",
      "r");
  ASSERT_EQ(c.errors.size(), 4u);
  EXPECT_NE(c.errors[0].find("r:2:"), std::string::npos);
  EXPECT_NE(c.errors[3].find("r:5:"), std::string::npos);
  ASSERT_EQ(c.actions.size(), 1u);
  ASSERT_EQ(c.actions[0].commands.size(), 2u);
  EXPECT_EQ(c.actions[0].commands[0].args, (std::vector<std::string>{"start", "joined"}));
  EXPECT_EQ(c.actions[0].commands[1].line, 8);
}

TEST(RcParser, Words) {
  std::vector<std::string> w;
  // Covers a backslash kept outside quotes, and \" and \n decoded inside them.
  ASSERT_TRUE(split_words("  a \"b c\" d\\e \"q\\\"x\\n\" # rest", &w));
  EXPECT_EQ(w, (std::vector<std::string>{"a", "b c", "d\\e", "q\"x\n"}));
  // Reuses w with words still in it, so the empty result also shows that split_words clears its
  // output.
  ASSERT_TRUE(split_words("   # only comment", &w));
  EXPECT_TRUE(w.empty());
  EXPECT_FALSE(split_words("\"never closed", &w));
}

}  // namespace
}  // namespace board_init
