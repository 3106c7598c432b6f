// The files of the local page origin: one Brotli stream per file, decoded at each get.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/embedded.h"
#include "web/assets.h"

namespace lumra::context {

enum class CspHashKind { kScript, kStyle };

struct CspHash {
  CspHashKind kind;
  std::string_view text;  // "'sha256-...'"

  bool operator==(const CspHash&) const = default;
};

class AssetStore final : public wv::AssetSource {
 public:
  using Row = embedded::AssetRow;

  // The store built into the program from shell/.
  static AssetStore embedded_store();

  // Rows need not be sorted; the store keeps references to their bytes, not copies.
  AssetStore(std::vector<Row> rows, std::vector<CspHash> global_hashes,
             std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes);

  // The decoded file at exactly this path, or nothing (also when its stream does not decode).
  std::optional<std::string> get(std::string_view path) const override;

  // Every row's path and stored bytes, in table order (byte order of the paths).
  std::span<const Row> rows() const { return rows_; }

  // The global hashes in stored order, then the page's own.
  std::vector<CspHash> script_hashes_for(std::string_view page) const;

 private:
  std::vector<Row> rows_;
  std::vector<CspHash> global_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

// The main window's initialisation script: desktop-session.js, "\n", desktop-bridge.js.
std::string_view main_window_init_script();

// Decodes one complete Brotli stream; nothing when it is damaged or has trailing bytes.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

}  // namespace lumra::context
