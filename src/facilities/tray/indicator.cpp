#include <map>
#include <mutex>

#include "facilities/tray/parts.h"

namespace wv::tray {

std::expected<const IndicatorApi*, std::string> load_indicator(
    const std::vector<std::string>& libraries) {
  // Never unloaded (its types stay), and never destroyed: a preload on a thread of its own
  // may still be loading as the process exits and runs its static destructors.
  static auto* mutex = new std::mutex;
  static auto* loaded = new std::map<std::string, IndicatorApi>;
  std::lock_guard lock(*mutex);
  std::string tried;
  for (const auto& name : libraries) {
    if (auto it = loaded->find(name); it != loaded->end()) return &it->second;
    auto so = base::open_library(name);
    if (!so) {
      tried += (tried.empty() ? "" : "; ") + so.error();
      continue;
    }
    auto api = so->functions<IndicatorApi>();
    if (!api) {
      tried += (tried.empty() ? "" : "; ") + api.error();
      so->close();
      continue;
    }
    return &loaded->emplace(name, *api).first->second;
  }
  return std::unexpected("no application-indicator library could be loaded (" + tried + ")");
}

}  // namespace wv::tray
