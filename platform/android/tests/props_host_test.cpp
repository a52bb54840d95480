// Property calls where no board runs: defaults and refusals, never a crash.
#include <cutils/properties.h>
#include <sys/system_properties.h>

#include <android_host/prop_wire.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PropsHost, UnsetGivesDefaultAndItsLength) {
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(property_get("unit.never.set", value, "dflt"), 4);
  EXPECT_STREQ(value, "dflt");
  // A null default is allowed and gives an empty string with length 0.
  EXPECT_EQ(property_get("unit.never.set", value, nullptr), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(__system_property_get("unit.never.set", value), 0);
  EXPECT_STREQ(value, "");
}

TEST(PropsHost, DefaultLongerThanValueIsCut) {
  char value[PROPERTY_VALUE_MAX];
  std::string longdef(200, 'd');
  // The result is the length stored, not the 200 characters offered; one byte goes to the
  // terminator.
  EXPECT_EQ(property_get("unit.never.set", value, longdef.c_str()), PROPERTY_VALUE_MAX - 1);
  EXPECT_EQ(std::string(value), std::string(PROPERTY_VALUE_MAX - 1, 'd'));
}

TEST(PropsHost, NamesAndValuesCheckedAgainstLimits) {
  // The pair of 31 and 32 characters marks the length limit, which counts the terminator. The
  // path-like names must fail because a name becomes a file name.
  struct Case {
    std::string name;
    bool valid;
  } names[] = {
      {"a", true},
      {std::string(31, 'n'), true},
      {std::string(32, 'n'), false},
      {"", false},
      {".hidden", false},
      {"../etc/passwd", false},
      {"a/b", false},
      {"persist.sys.x-y_z:1@2", true},
      {"sp ace", false},
  };
  for (const auto& c : names) EXPECT_EQ(prop_name_valid(c.name.c_str()) != 0, c.valid) << c.name;
  // 91 characters plus the terminator just fit; 92 do not.
  EXPECT_TRUE(prop_value_valid(std::string(91, 'v').c_str()));
  EXPECT_FALSE(prop_value_valid(std::string(92, 'v').c_str()));
  EXPECT_FALSE(prop_value_valid(nullptr));
}

TEST(PropsHost, SetWithoutServiceFails) {
  // This name is valid, so the failure comes from reaching the service.
  EXPECT_EQ(property_set("unit.x", "1"), -1);
  // 40 characters exceed the name limit, so this fails before a socket is made.
  EXPECT_EQ(property_set(std::string(40, 'n').c_str(), "1"), -1);
}

}  // namespace
