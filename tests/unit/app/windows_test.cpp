// Where the widget windows go.
#include "app/windows.h"

#include <gtest/gtest.h>

namespace {

using lumra::app::place_widget;
using lumra::app::Position;

struct PlaceCase {
  const char* what;
  wv::MonitorInfo monitor;
  bool top;
  double width, height;
  Position expected;
};

class Placement : public ::testing::TestWithParam<PlaceCase> {};

// The expected positions fit an 8-unit margin from the right edge and from the top or bottom edge,
// in units divided by the scale. For "glance on a 2x monitor", 3840 / 2 = 1920, and 1920 - 380 - 8
// = 1532, with y = 8.
TEST_P(Placement, TopOrBottomRightInsideTheWorkArea) {
  const auto& c = GetParam();
  EXPECT_EQ(place_widget(c.monitor, c.top, c.width, c.height), c.expected) << c.what;
}

// Clamping keeps the widget inside the work area. In "too narrow", 100 + 300 - 380 - 8 = 12 is
// raised to 100. In "too low", 50 + 200 - 252 - 8 = -10 is raised to 50. In the last case, (64 +
// 1376) / 2 - 252 - 8 = 460.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        PlaceCase{"glance on a 2x monitor", {0, 0, 3840, 2160, 2}, true, 380, 320, {1532, 8}},
        PlaceCase{"mini at the bottom right", {0, 0, 1920, 1080, 1}, false, 440, 252, {1472, 820}},
        PlaceCase{
            "work area below a top panel", {0, 32, 1920, 1048, 1}, true, 380, 320, {1532, 40}},
        PlaceCase{
            "second monitor to the right", {1920, 0, 1280, 1024, 1}, false, 440, 252, {2752, 764}},
        PlaceCase{"too narrow: left edge", {100, 0, 300, 1080, 1}, true, 380, 320, {100, 8}},
        PlaceCase{"too low: top edge", {0, 50, 1920, 200, 1}, false, 440, 252, {1472, 50}},
        PlaceCase{"scale 2 with an offset work area",
                  {0, 64, 2560, 1376, 2},
                  false,
                  440,
                  252,
                  {832, 460}}));

}  // namespace
