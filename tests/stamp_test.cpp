/*
 * These table-driven tests check MakeStamp and StampsCarrySeconds. MakeStamp turns a ClockReading
 * into yy_mm_dd__hh_mm, with _ss added when asked. StampsCarrySeconds says whether an interval in
 * milliseconds needs that seconds field. Each loop traces its row so a failure names the row.
 */
#include "stamp.h"

#include <gtest/gtest.h>

namespace {

struct StampCase {
  ClockReading clock;
  bool with_seconds;
  const char* stamp;
};

// A row as the table writes it, for a failure to name.
testing::Message Row(const StampCase& c) {
  const ClockReading& t = c.clock;
  return testing::Message() << "the row {{" << t.year << ", " << t.month << ", " << t.day << ", "
                            << t.hour << ", " << t.minute << ", " << t.second << ", "
                            << t.millisecond << "}, " << std::boolalpha << c.with_seconds << "}";
}

TEST(MakeStamp, FormatsOneClockReading) {
  const StampCase cases[] = {
      {{2009, 3, 7, 5, 4, 9, 0}, false, "09_03_07__05_04"},
      {{2009, 3, 7, 5, 4, 9, 0}, true, "09_03_07__05_04_09"},
      {{2000, 1, 1, 0, 0, 0, 0}, false, "00_01_01__00_00"},
      {{2099, 12, 31, 23, 59, 59, 0}, true, "99_12_31__23_59_59"},
      {{2100, 1, 1, 0, 0, 0, 0}, false, "100_01_01__00_00"},
      {{1999, 12, 31, 23, 59, 0, 0}, false, "65535_12_31__23_59"},
      // The second is cut, never rounded: 59.999 s stays in its minute.
      {{2030, 5, 5, 10, 0, 59, 999}, true, "30_05_05__10_00_59"},
      {{2099, 12, 31, 23, 59, 59, 999}, false, "99_12_31__23_59"},
      {{2042, 10, 20, 13, 14, 15, 500}, true, "42_10_20__13_14_15"},
      // Each field has a leading zero below 10 and is never cut: 0, 7, 9, 10, 59, 100, 65535.
      {{2007, 9, 10, 0, 59, 7, 0}, true, "07_09_10__00_59_07"},
      {{2009, 10, 7, 59, 0, 10, 0}, true, "09_10_07__59_00_10"},
      {{2100, 100, 65535, 100, 100, 100, 0}, true, "100_100_65535__100_100_100"},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(Row(c));
    EXPECT_EQ(MakeStamp(c.clock, c.with_seconds), c.stamp);
  }
}

// Per the rows, seconds are needed exactly when the interval is not a multiple of 60000 ms, and
// zero counts as a multiple.
TEST(StampsCarrySeconds, UnlessTheIntervalIsAWholeNumberOfMinutes) {
  const std::pair<std::int32_t, bool> cases[] = {
      {60000, false}, {0, false},    {120000, false}, {2147460000, false},
      {90000, true},  {59000, true}, {1000, true},    {2147483000, true},
  };
  for (const auto& [interval_ms, with_seconds] : cases) {
    SCOPED_TRACE(testing::Message() << "an interval of " << interval_ms << " ms");
    EXPECT_EQ(StampsCarrySeconds(interval_ms), with_seconds);
  }
}

}  // namespace
