// The monitor a window belongs to, also before it was ever shown.
#include "web/detail/monitor_choice.h"

#include <gtest/gtest.h>

namespace {

using wv::monitor_for_window;
using wv::Rect;
using wv::WindowPlace;

// A 1920 x 1080 monitor on the left and a 2560 x 1440 one to its right.
const std::vector<Rect> kTwo = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
// Where a never-shown window is: the origin, where the toolkit first put it.
const Rect kOrigin = {0, 0, 440, 900};
// The main window centred on the right-hand monitor.
const Rect kCentredRight = {1920 + (2560 - 440) / 2, (1440 - 900) / 2, 440, 900};

struct Case {
  const char* what;
  std::vector<Rect> monitors;
  WindowPlace place;
  std::optional<std::size_t> primary;
  std::optional<std::size_t> expected;
};

class MonitorChoice : public ::testing::TestWithParam<Case> {};

TEST_P(MonitorChoice, HoldsMostOfTheWindowsPlace) {
  const auto& c = GetParam();
  EXPECT_EQ(monitor_for_window(c.monitors, c.place, c.primary), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorChoice,
    ::testing::Values(
        Case{"never shown, centred on the right: not the monitor at the origin",
             kTwo,
             {false, kOrigin, kCentredRight},
             0,
             1},
        Case{"never shown, remembered on the left, primary on the right",
             kTwo,
             {false, kOrigin, {100, 100, 440, 900}},
             1,
             0},
        Case{"shown: where it is, not where it was first meant to go",
             kTwo,
             {true, {2500, 300, 440, 900}, {100, 100, 440, 900}},
             0,
             1},
        Case{"across the edge: the monitor with more of it",
             kTwo,
             {true, {1800, 100, 440, 900}, kOrigin},
             0,
             1},
        Case{"off every monitor: the primary one",
             kTwo,
             {false, kOrigin, {-5000, -5000, 440, 900}},
             1,
             1},
        Case{"off every monitor, no primary: the first",
             kTwo,
             {false, kOrigin, {9000, 0, 440, 900}},
             std::nullopt,
             0},
        Case{"no monitors", {}, {false, kOrigin, kCentredRight}, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
