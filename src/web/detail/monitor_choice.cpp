/*
 * Picks the monitor whose rectangle shares the largest area with the window's place, falling back
 * to the primary monitor and then to index 0.
 */
#include "web/detail/monitor_choice.h"

#include <algorithm>

namespace wv {
namespace {

// Widened to long long so sums and the product cannot overflow int; rectangles that only touch or
// lie apart give 0, e.g. x 0–100 against x 50–150 gives width 50.
long long overlap(const Rect& a, const Rect& b) {
  long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::optional<std::size_t> monitor_for_window(const std::vector<Rect>& monitors,
                                              const WindowPlace& place,
                                              std::optional<std::size_t> primary) {
  if (monitors.empty()) return std::nullopt;
  const Rect& window = place.mapped ? place.current : place.intended;
  std::optional<std::size_t> best;
  long long most = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    long long area = overlap(monitors[i], window);
    // Strictly greater, so a tie keeps the lower index and no overlap never wins.
    if (area > most) {
      most = area;
      best = i;
    }
  }
  if (best) return best;
  // A primary index past the list's end is ignored.
  if (primary && *primary < monitors.size()) return primary;
  return 0;
}

}  // namespace wv
