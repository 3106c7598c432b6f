// Which monitor a window belongs to, from plain rectangles (logical pixels).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace wv {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a window is, or, while it is not on screen, where it would go when shown: a window
// that was never shown still sits where the toolkit first put it, which says nothing.
struct WindowPlace {
  bool mapped = false;
  Rect current;   // its place on screen (meaningful while mapped)
  Rect intended;  // where it goes when shown: its remembered or centred place
};

// The index of the monitor that holds most of the window's place; when it meets none, the
// primary monitor; when there is none either, the first. Nothing without monitors.
std::optional<std::size_t> monitor_for_window(const std::vector<Rect>& monitors,
                                              const WindowPlace& place,
                                              std::optional<std::size_t> primary);

}  // namespace wv
