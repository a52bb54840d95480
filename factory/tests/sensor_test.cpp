// The sensor items' pure parts: accelerometer positions, the event ring across its end and
// the proximity state's event checks.
#include <gtest/gtest.h>

#include <vector>

#include "sensor_items.h"

namespace {

// Sensor readings are made by hand here and passed to the position check, the event ring, the
// proximity state and the type names, with no sensor device involved. The ring and proximity tests
// build their input with event, whose default version is the one the proximity state accepts. The
// ring test looks only at order and count, while the proximity test alternates take and check as
// events arrive.
TEST(AccelPosition, BoundsAreExclusive) {
  // On z the pull must lie strictly between 8 and 11 in size: 10.9 passes, 11.0 and 8.0 do not. On
  // x the upper bound is 10, so 9.9 passes and 10.0 fails. A resting axis must stay below 1, so
  // 0.9 passes and 1.0 fails.
  struct Case {
    float x, y, z;
    const char* pos;
  } cases[] = {
      {0, 0, 9.8f, "z+"},    {0.5f, -0.5f, 10.9f, "z+"}, {0, 0, 11.0f, "NG"},  {0, 0, -10.9f, "z-"},
      {10.0f, 0, 0, "NG"},   {9.9f, 0, 0, "x+"},         {-9.0f, 0.9f, 0, "x-"}, {8.0f, 0, 0, "NG"},
      {0, 9.0f, 0, "y+"},    {0, -9.0f, 0, "y-"},        {1.0f, 0, 9.8f, "NG"}, {0, 0, 0, "NG"},
      {0, 0, -8.0f, "NG"},
  };
  for (const Case& c : cases) EXPECT_STREQ(accel_position(c.x, c.y, c.z), c.pos) << c.x << " " << c.y << " " << c.z;
}

sensors_event_t event(int type, float v0, int version = sizeof(sensors_event_t)) {
  sensors_event_t e{};
  e.version = version;
  e.type = type;
  e.data[0] = v0;
  return e;
}

TEST(SensorRing, BatchAcrossTheEndStaysInOrder) {
  static SensorRing ring;
  ring.clear();
  ring.set_indexes(SensorRing::kSize - 40);
  std::vector<sensors_event_t> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(event(SENSOR_TYPE_LIGHT, static_cast<float>(i)));
  // Starting 40 slots before the end, this batch puts 40 events there and wraps the other 20 to
  // the front, where the next batch continues.
  ring.append(batch.data(), 60);
  ring.append(batch.data() + 60, 40);
  sensors_event_t e;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(ring.take(&e)) << i;
    EXPECT_EQ(e.data[0], static_cast<float>(i));
  }
  EXPECT_FALSE(ring.take(&e));
  EXPECT_TRUE(ring.empty());
}

TEST(ProximityState, ChangesPassAndWrongVersionsAreSkipped) {
  // In the wrong-version case, taking the first event would give 0 then 1, the same proximity
  // values that pass in the last case.
  struct Case {
    const char* what;
    std::vector<sensors_event_t> events;
    bool passed;
    int latest;
  } cases[] = {
      {"near then far", {event(8, 1), event(8, 0), event(8, 1)}, true, 1},
      {"constant", {event(8, 1), event(8, 1), event(8, 1), event(8, 1)}, false, 1},
      {"one change", {event(8, 0), event(8, 0)}, false, 0},
      {"wrong versions skipped", {event(8, 0, 100), event(8, 1), event(8, 1, 0), event(8, 1)}, false, 1},
      {"light events do not count", {event(5, 300), event(8, 0), event(5, 30), event(8, 1)}, true, 1},
  };
  for (const Case& c : cases) {
    ProximityState s;
    s.check();
    for (const sensors_event_t& e : c.events) {
      bool taken = s.take(e);
      // The return value tells only whether the version matched, so light events count as taken
      // too.
      EXPECT_EQ(taken, e.version == static_cast<int>(sizeof(sensors_event_t))) << c.what;
      s.check();
    }
    EXPECT_EQ(s.passed, c.passed) << c.what;
    EXPECT_EQ(s.latest, c.latest) << c.what;
  }
}

TEST(SensorTypeName, Table) {
  // Type 6 lies between the known 5 and 8 and still has to give the fallback name.
  struct Case {
    int type;
    const char* name;
  } cases[] = {{1, "Acc"}, {2, "Mag"}, {3, "Ori"}, {4, "Gyr"}, {5, "Lux"}, {8, "Prx"}, {6, "ukn"}, {0, "ukn"}};
  for (const Case& c : cases) EXPECT_STREQ(sensor_type_name(c.type), c.name);
}

}  // namespace
