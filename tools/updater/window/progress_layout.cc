/*
 * Computes the progress window's geometry, bar width and text line from plain integers, keeping no
 * state. RemainingAndSpeedText builds its line from RemainingSeconds and DecimalText; the other
 * functions stand alone. Products are formed in 64 bits, since byte counts times seconds or pixels
 * can exceed 32.
 */
#include "tools/updater/window/progress_layout.h"

#include <algorithm>

// For 320 x 160 the margin m is 10: the status label ends at y 60, where the bar starts, and the
// button spans x 165 to 310, leaving one margin.
platform::GuiLayout ComputeProgressLayout(int32_t width, int32_t height) {
  const int32_t m = width / 32;
  platform::GuiLayout layout;
  layout.status_label = {m, m, width - 2 * m, height / 2 - 3 * m};
  layout.progress_bar = {m, height / 2 - 2 * m, width - 2 * m, 3 * m};
  const int32_t half = (width - m) / 2 - m;
  layout.speed_label = {m, height - 4 * m, half, 3 * m};
  layout.button = {(width + m) / 2, height - 4 * m, half, 3 * m};
  return layout;
}

WindowPosition CenterOnWorkArea(int32_t work_width, int32_t work_height) {
  if (work_width > 2 * static_cast<int64_t>(work_height)) work_width /= 2;
  return {(work_width - kProgressWindowWidth) / 2, (work_height - kProgressWindowHeight) / 2};
}

int32_t BarFillWidth(int32_t inner_width, int32_t done, int32_t total) {
  if (total <= 0 || inner_width <= 0) return 0;
  done = std::min(done, total);
  // With both above a million, the divided total is at least 1000, so it cannot become a zero
  // divisor.
  if (done > 1000000 && total > 1000000) {
    done /= 1000;
    total /= 1000;
  }
  const int64_t filled = static_cast<int64_t>(inner_width) * done / total;
  return static_cast<int32_t>(std::clamp<int64_t>(filled, 0, inner_width));
}

int64_t RemainingSeconds(int32_t seconds, int32_t done, int32_t total) {
  if (total < 0) total = 0;
  int64_t remaining = seconds;
  // The added second means a finished download still shows 1; a total below done can go negative,
  // hence the max.
  if (done > 0) remaining = static_cast<int64_t>(seconds) * total / done - seconds + 1;
  return std::max<int64_t>(remaining, 0);
}

std::u16string DecimalText(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string RemainingAndSpeedText(const std::u16string& remain_word, int32_t seconds,
                                     int32_t done, int32_t total) {
  const int64_t remaining = RemainingSeconds(seconds, done, total);
  // Counting at least one second avoids dividing by zero at the start.
  int64_t speed = done / std::max<int32_t>(1, seconds);
  std::u16string unit = u" B/s";
  if (speed > 2000) {
    speed /= 1024;
    unit = u" KB/s";
  }
  const int64_t secs = remaining % 60;
  std::u16string text = remain_word + u" " + DecimalText(remaining / 60) + u":";
  if (secs < 10) text += u"0";
  text +=
      DecimalText(secs) + u"\n" + DecimalText(done / 1024) + u" KB, " + DecimalText(speed) + unit;
  return text;
}
