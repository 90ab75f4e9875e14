#include "tools/updater/window/progress_layout.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

bool operator==(const platform::GuiRect& a, const platform::GuiRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(ProgressLayoutTest, ReferenceClientArea) {
  const platform::GuiLayout layout = ComputeProgressLayout(314, 135);
  EXPECT_TRUE((layout.status_label == platform::GuiRect{9, 9, 296, 40}));
  // The bar spans (9, 49) to (305, 76).
  EXPECT_TRUE((layout.progress_bar == platform::GuiRect{9, 49, 296, 27}));
  EXPECT_TRUE((layout.speed_label == platform::GuiRect{9, 99, 143, 27}));
  EXPECT_TRUE((layout.button == platform::GuiRect{161, 99, 143, 27}));
}

TEST(ProgressLayoutTest, DivisionsRoundTowardsZero) {
  // 330 / 32 = 10.3 and 101 / 2 = 50.5: every value below is truncated.
  const platform::GuiLayout layout = ComputeProgressLayout(330, 101);
  EXPECT_TRUE((layout.status_label == platform::GuiRect{10, 10, 310, 20}));
  EXPECT_TRUE((layout.progress_bar == platform::GuiRect{10, 30, 310, 30}));
  EXPECT_TRUE((layout.speed_label == platform::GuiRect{10, 61, 150, 30}));
  EXPECT_TRUE((layout.button == platform::GuiRect{170, 61, 150, 30}));
}

TEST(ProgressLayoutTest, CentredOnWorkArea) {
  struct Case {
    int32_t width, height, x, y;
  } cases[] = {
      {1920, 1040, 800, 440},
      {2080, 1040, 880, 440},  // exactly twice as wide: one screen
      {3840, 1040, 800, 440},  // two screens side by side: the left half
      {1023, 767, 351, 303},
  };
  for (const Case& c : cases) {
    const WindowPosition position = CenterOnWorkArea(c.width, c.height);
    EXPECT_EQ(position.x, c.x) << c.width << "x" << c.height;
    EXPECT_EQ(position.y, c.y) << c.width << "x" << c.height;
  }
}

TEST(ProgressLayoutTest, BarFill) {
  struct Case {
    int32_t inner, done, total, filled;
  } cases[] = {
      {292, 0, 1, 0},                     // a total of 1 and nothing done: empty
      {292, 7, 1, 292},                   // done is capped at the total
      {292, 2500000, 5000000, 146},       // half, both divided by 1000 first
      {292, 1000000, 2000000, 146},       // done not above a million: not divided
      {100000, 1000999, 2000000, 50000},  // the division drops the low digits
      {292, INT32_MAX, INT32_MAX, 292},   // no overflow at the largest values
      {292, 5, 0, 0},                     // no total: nothing drawn
      {292, -5, 10, 0},
      {0, 5, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BarFillWidth(c.inner, c.done, c.total), c.filled)
        << c.inner << " " << c.done << "/" << c.total;
  }
}

TEST(ProgressLayoutTest, RemainingAndSpeedLine) {
  struct Case {
    int32_t seconds, done, total;
    const char16_t* text;
  } cases[] = {
      {10, 10, 74, u"remain 1:05\n0 KB, 1 B/s"},        // 10 * 74 / 10 - 10 + 1 = 65 s
      {600, 0, 1, u"remain 10:00\n0 KB, 0 B/s"},        // nothing done: the elapsed time
      {1, 2000, 4000, u"remain 0:02\n1 KB, 2000 B/s"},  // 2000 B/s stays in bytes
      {1, 2001, 4002, u"remain 0:02\n1 KB, 1 KB/s"},    // 2001 B/s is 1 KB/s
      {10, 10, 1, u"remain 0:00\n0 KB, 1 B/s"},         // negative remaining time
      {10, 10, -5, u"remain 0:00\n0 KB, 1 B/s"},        // negative total counts as 0
      {0, 5000, 10000, u"remain 0:01\n4 KB, 4 KB/s"},   // speed over at least 1 s
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemainingAndSpeedText(u"remain", c.seconds, c.done, c.total), c.text)
        << c.seconds << " " << c.done << "/" << c.total;
  }
  // The product needs 64 bits: 2000 s at one byte of two gigabytes.
  EXPECT_EQ(RemainingSeconds(2000, 1, 2000000000), 3999999998001LL);
}

}  // namespace
