// The window-state file: whatever the text, every remembered window holds only what the
// file said (sizes positive, coordinates the file's own numbers within bounds), and what
// is written back reads back to the same windows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "facilities/window_state.h"

namespace {

using nlohmann::json;

// The value of an integer key exactly as the file wrote it, when it is within the bounds.
std::optional<int> file_number(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= 1000000 ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= -1000000 && v <= 1000000 ? std::optional<int>(static_cast<int>(v)) : std::nullopt;
  }
  return std::nullopt;
}

void check_against_file(const wv::WindowGeometry& g, const json& entry) {
  auto w = file_number(entry, "width"), h = file_number(entry, "height");
  bool sized = w && h && *w > 0 && *h > 0;
  if (sized ? (g.width != *w || g.height != *h) : (g.width != 0 || g.height != 0)) __builtin_trap();
  auto x = file_number(entry, "x"), y = file_number(entry, "y");
  if (x && y) {
    if (!g.position || g.position->first != *x || g.position->second != *y) __builtin_trap();
  } else if (g.position) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto windows = wv::parse_window_state(text);
  if (!windows) return 0;
  auto file = json::parse(text, nullptr, false);
  json written = json::object();
  for (const auto& [label, g] : *windows) {
    check_against_file(g, file.at(label));
    written[label] = g.to_json(wv::kWindowAllState);
  }
  auto again = wv::parse_window_state(written.dump(2));
  if (!again || *again != *windows) __builtin_trap();
  return 0;
}
