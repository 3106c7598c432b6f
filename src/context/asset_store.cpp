/*
 * Serves the embedded page files by path, each stored as one Brotli stream and decoded anew on
 * every lookup, and supplies the script hashes a page's content policy needs. The constructor
 * sorts rows by path once so get can binary search them; hashes come from a global list followed
 * by any page-specific list. brotli_decode is the one decoding path, and it fails rather than
 * return partial output.
 */
#include "context/asset_store.h"

#include <algorithm>

#include <brotli/decode.h>

namespace lumra::context {

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult result;
  do {
    // Output is drained through a 16 KiB buffer; the loop repeats only while the decoder reports
    // the buffer was filled before the stream ended.
    uint8_t buf[16384];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // Any other result, including a stream that needs more input, is a failure, and bytes left after
  // a complete stream count as trailing data.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

AssetStore AssetStore::embedded_store() {
  auto rows = embedded::asset_rows();
  std::vector<CspHash> hashes;
  for (std::string_view h : embedded::script_hashes()) hashes.push_back({CspHashKind::kScript, h});
  // The embedded store has no page-specific hashes, so every page gets the same script hashes.
  return AssetStore({rows.begin(), rows.end()}, std::move(hashes), {});
}

AssetStore::AssetStore(std::vector<Row> rows, std::vector<CspHash> global_hashes,
                       std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : rows_(std::move(rows)),
      global_hashes_(std::move(global_hashes)),
      page_hashes_(std::move(page_hashes)) {
  // Sorting makes the lower_bound in get valid; the stable sort keeps equal paths in input order,
  // so get finds the first of them.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const Row& a, const Row& b) { return a.path < b.path; });
}

std::optional<std::string> AssetStore::get(std::string_view path) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [](const Row& r, std::string_view p) { return r.path < p; });
  if (it == rows_.end() || it->path != path) return std::nullopt;
  return brotli_decode({it->data, it->size});
}

std::vector<CspHash> AssetStore::script_hashes_for(std::string_view page) const {
  // Starts from a copy of the global list so the stored hashes are never extended.
  std::vector<CspHash> out = global_hashes_;
  if (auto it = page_hashes_.find(page); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string_view main_window_init_script() {
  return embedded::main_init_script();
}

}  // namespace lumra::context
