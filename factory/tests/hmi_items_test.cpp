// The pure parts of the built-in items: the touch grid's hit test and the calibration copy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hmi_items.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TouchGrid, CellsAndGaps) {
  struct Case {
    int x, y, cell;
  } cases[] = {
      {42, 37, 0},            // centre of the first cell
      {159 * 4 + 42, 134 * 9 + 37, 49},
      {159 * 2 + 84, 134 * 3 + 74, 17},  // last pixel of a cell (both bounds inclusive)
      {159 * 2 + 85, 134 * 3, -1},       // right of a cell
      {42, 134 * 5 + 80, -1},            // the gap between two rows
      {42, 134 * 5 + 75, -1},
      {159 * 5 + 1, 37, -1},             // right of the grid
      {42, 134 * 10 + 1, -1},            // below it
      {-1, 37, -1},
      {42, -5, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(touch_cell(c.x, c.y), c.cell) << c.x << "," << c.y;
}

class Calibration : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/calibXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/def", "/a", "/b"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  std::string dir_;
};

TEST_F(Calibration, CopiesTheEightValuesToBothFiles) {
  struct Case {
    const char* def;
    int rc;
    const char* copied;
  } cases[] = {
      {"65536,0,0,0,65536,0,0,0,", 0, "65536,0,0,0,65536,0,0,0,"},
      {"1,-2,3,-4,5,-6,7,-8,99,", 0, "1,-2,3,-4,5,-6,7,-8,"},
      {"1,2,3,", -1, "1,2,3,0,0,0,0,0,"},  // short file: the rest stays 0
      {"x", -1, "0,0,0,0,0,0,0,0,"},
  };
  for (const Case& c : cases) {
    write("/def", c.def);
    EXPECT_EQ(copy_touch_calibration((dir_ + "/def").c_str(), (dir_ + "/a").c_str(), (dir_ + "/b").c_str()),
              c.rc)
        << c.def;
    EXPECT_EQ(slurp(dir_ + "/a"), c.copied) << c.def;
    EXPECT_EQ(slurp(dir_ + "/b"), c.copied) << c.def;
  }
}

TEST_F(Calibration, MissingSourceOrTargetStopsTheCopy) {
  EXPECT_EQ(copy_touch_calibration((dir_ + "/none").c_str(), (dir_ + "/a").c_str(), (dir_ + "/b").c_str()), -1);
  EXPECT_NE(access((dir_ + "/a").c_str(), F_OK), 0);
  write("/def", "1,2,3,4,5,6,7,8,");
  EXPECT_EQ(copy_touch_calibration((dir_ + "/def").c_str(), (dir_ + "/no/a").c_str(), (dir_ + "/b").c_str()), -1);
  EXPECT_NE(access((dir_ + "/b").c_str(), F_OK), 0);
}

}  // namespace
