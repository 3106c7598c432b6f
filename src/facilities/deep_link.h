// Deep links: URL schemes registered with the desktop through a desktop entry in
// $XDG_DATA_HOME/applications (else ~/.local/share/applications), xdg-mime and
// update-desktop-database; the links the process was started with and the link a later
// launch hands over.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace wv {

// Parses a text as an absolute URL and gives back its normalised text (scheme in lower
// case), or nothing when it is not a URL.
using UrlNormalizer = std::function<std::optional<std::string>(std::string_view)>;

// The scheme of a normalised URL (the text before the first ':').
std::string_view url_scheme(std::string_view normalized);

struct DeepLinkOptions {
  // The schemes the application handles (e.g. from its settings). Registration adds to
  // them.
  std::vector<std::string> schemes;
  // The desktop entry file name, e.g. "example-handler.desktop", and its Name key.
  std::string desktop_file_name;
  std::string app_name;
  // The program that the desktop starts with the link (an absolute path).
  std::string program;
  // The process's own arguments, program path first: links among them are the current
  // links at start.
  std::vector<std::string> startup_args;
  UrlNormalizer normalizer = base::normalize_url;
  // The longest wait for each helper program.
  std::chrono::milliseconds helper_time_limit{10000};
};

// Any thread.
class DeepLinks {
 public:
  explicit DeepLinks(DeepLinkOptions options);

  // Registers the scheme with the desktop: writes the desktop entry (its MimeType lists
  // every scheme registered so far), makes it the default handler with
  // `xdg-mime default <file> x-scheme-handler/<scheme>` and refreshes the directory's
  // cache with `update-desktop-database <dir>`. Meant to be run at every start: it is
  // prepare_registration followed by run_helpers.
  std::expected<void, std::string> register_scheme(std::string_view scheme);

  // A helper program's argument vector (program name first).
  using HelperRun = std::vector<std::string>;
  // The quick half of register_scheme: adds the scheme, writes the desktop entry unless it
  // already holds that text, and gives the helper runs still needed. Reading the XDG files
  // the helpers write, it leaves out `xdg-mime default` when the user's mimeapps.list
  // already names the entry first as the scheme's default application, and
  // `update-desktop-database` when the directory's mimeinfo.cache already lists the entry
  // for every type of its MimeType.
  std::expected<std::vector<HelperRun>, std::string> prepare_registration(std::string_view scheme);
  // The slow half: runs the helpers in order; the first failure ends the runs.
  std::expected<void, std::string> run_helpers(const std::vector<HelperRun>& runs) const;

  // The current links: the last link handed over by a later launch, else the links the
  // process was started with; nothing when there are none.
  std::optional<std::vector<std::string>> get_current() const;

  // A later launch's argument list (program path first). Exactly two entries whose second
  // parses as a URL of a registered scheme: it becomes the current link, and its
  // normalised text is returned (for the new-URL event). Any other list: nothing.
  std::optional<std::string> handle_second_launch(const std::vector<std::string>& argv);

  // The payload of the new-URL event: a JSON array of the URL texts.
  static nlohmann::json new_url_payload(const std::vector<std::string>& urls);

  bool is_registered(std::string_view scheme) const;
  // The desktop entry file (resolved now).
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // The desktop entry's text for the schemes registered so far.
  std::expected<std::string, std::string> entry_text() const;

 private:
  std::optional<std::string> scheme_link(std::string_view arg) const;

  DeepLinkOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

}  // namespace wv
