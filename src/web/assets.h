// Where the local page origin takes its files from. The application supplies it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wv {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The decoded bytes of the file at this exact path ("/index.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
};

}  // namespace wv
