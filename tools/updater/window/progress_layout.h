// The progress window's numbers and texts, without any toolkit: where the
// controls go for a given client area, where the window goes on the screen,
// how wide the bar is filled, and the remaining-time and speed line.
//
// Pure functions; any thread.
#ifndef NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_LAYOUT_H_
#define NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_LAYOUT_H_

#include <cstdint>
#include <string>

#include "lib/platform/gui.h"

// Outer size of the window, frame and caption included.
inline constexpr int32_t kProgressWindowWidth = 320;
inline constexpr int32_t kProgressWindowHeight = 160;

// Placement of the three controls and the drawn bar for a client area of
// `width` x `height`. The margin unit is width / 32; every division rounds
// towards zero.
platform::GuiLayout ComputeProgressLayout(int32_t width, int32_t height);

struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;
};

// Top-left corner of the window for a work area of the given size, measured
// from the screen origin. A work area more than twice as wide as high is taken
// to be several screens side by side, and only its left half counts.
WindowPosition CenterOnWorkArea(int32_t work_width, int32_t work_height);

// Filled width of a bar whose area inside the sunken edge is `inner_width`
// wide. Nothing is filled without a positive total; done is capped at the
// total, so the fill never leaves the inner area. Above a million bytes both
// values are divided by 1000 first, as the window has always done.
int32_t BarFillWidth(int32_t inner_width, int32_t done, int32_t total);

// "<remain> M:SS\n<done/1024> KB, <speed> B/s" (or KB/s above 2000 bytes per
// second) for `seconds` of elapsed time. `remain_word` is the localized
// "remain" text.
std::u16string RemainingAndSpeedText(const std::u16string& remain_word, int32_t seconds,
                                     int32_t done, int32_t total);

// The remaining seconds behind that line: seconds x total / done - seconds + 1
// with a 64-bit product, never negative; just `seconds` while nothing is done.
int64_t RemainingSeconds(int32_t seconds, int32_t done, int32_t total);

// Decimal digits of a number as wide text.
std::u16string DecimalText(int64_t value);

#endif  // NORVANE_TOOLS_UPDATER_WINDOW_PROGRESS_LAYOUT_H_
