/*
 * Registers URL schemes with the desktop through a per-user desktop entry and the xdg-mime and
 * update-desktop-database helpers, and picks deep links out of command-line arguments. The
 * constructor fixes the normalizer, collects the valid, distinct, lowercased schemes and reads
 * links from the startup arguments. prepare_registration adds a scheme, rewrites the entry only
 * when its text changed, and lists only the helper runs whose effect is not yet visible in
 * mimeapps.list or mimeinfo.cache; run_helpers then executes them. schemes_ and current_ are read
 * and written under mutex_.
 */
#include "facilities/deep_link.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "facilities/xdg.h"
#include "base/files.h"

namespace wv {

namespace {

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), compared in lower case.
std::optional<std::string> valid_scheme(std::string_view scheme) {
  // The result is lowercased so that comparisons against schemes_ ignore case: "Lumra" and "lumra"
  // are one scheme.
  if (scheme.empty() || !g_ascii_isalpha(scheme.front())) return std::nullopt;
  std::string lower;
  for (char c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    lower += g_ascii_tolower(c);
  }
  return lower;
}

// Binary mode keeps the bytes as stored, so the comparison with entry_text is exact. Returns
// nothing when the file can't be opened or reading fails.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The value of the first line "key=..." inside a group "[group]" of a desktop-style file
// (the line that xdg-mime itself would replace), or nothing.
std::optional<std::string> first_value(std::string_view text, std::string_view group,
                                       std::string_view key) {
  bool inside = false;
  std::string prefix = std::string(key) + "=";
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Drops the carriage return of CRLF lines before comparing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("[")) {
      // Every group header resets inside, so only lines of the named group count, and of duplicate
      // keys the first one wins.
      inside = line == "[" + std::string(group) + "]";
    } else if (inside && line.starts_with(prefix)) {
      return std::string(line.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    auto end = value.find(';');
    // Empty items are skipped, so "a;;b;" gives two items, "a" and "b".
    if (end != 0) items.emplace_back(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
  }
  return items;
}

}  // namespace

// Returns the text before the first colon, or an empty view when there is none. is_registered
// lowercases the result anyway.
std::string_view url_scheme(std::string_view normalized) {
  auto colon = normalized.find(':');
  return colon == std::string_view::npos ? std::string_view{} : normalized.substr(0, colon);
}

DeepLinks::DeepLinks(DeepLinkOptions options) : options_(std::move(options)) {
  // Without a normalizer, base::normalize_url is used, so scheme_link always has one to call.
  if (!options_.normalizer) options_.normalizer = base::normalize_url;
  for (const auto& s : options_.schemes) {
    // Invalid schemes are dropped silently, and duplicates after lowercasing are kept once:
    // {"Lumra", "lumra"} yields one entry.
    if (auto scheme = valid_scheme(s); scheme && !is_registered(*scheme)) {
      schemes_.push_back(*scheme);
    }
  }
  // Index 0 is the program itself. Every later argument that is a link of a registered scheme is
  // kept, in order.
  for (size_t i = 1; i < options_.startup_args.size(); ++i) {
    if (auto link = scheme_link(options_.startup_args[i])) current_.push_back(*link);
  }
}

bool DeepLinks::is_registered(std::string_view scheme) const {
  auto lower = valid_scheme(scheme);
  if (!lower) return false;
  std::lock_guard lock(mutex_);
  return std::find(schemes_.begin(), schemes_.end(), *lower) != schemes_.end();
}

std::optional<std::string> DeepLinks::scheme_link(std::string_view arg) const {
  auto url = options_.normalizer(arg);
  // The normalized text is returned, not the argument as given.
  if (!url || !is_registered(url_scheme(*url))) return std::nullopt;
  return url;
}

std::expected<std::filesystem::path, std::string> DeepLinks::entry_path() const {
  if (!base::is_plain_name(options_.desktop_file_name) ||
      !options_.desktop_file_name.ends_with(".desktop")) {
    return std::unexpected("the desktop entry name must be a file name ending in .desktop");
  }
  auto data = base::data_home();
  if (!data) return std::unexpected(data.error());
  return *data / "applications" / options_.desktop_file_name;
}

std::expected<std::string, std::string> DeepLinks::entry_text() const {
  // The "%u" field code has the desktop pass one URL as the program's only argument.
  auto exec = xdg::exec_value({options_.program}, "%u");
  if (!exec) return std::unexpected(exec.error());
  if (!g_utf8_validate(options_.app_name.data(), static_cast<gssize>(options_.app_name.size()),
                       nullptr)) {
    return std::unexpected("the application name is not valid UTF-8");
  }
  std::string mime;
  {
    std::lock_guard lock(mutex_);
    // Each registered scheme goes into MimeType followed by ";", for example
    // "x-scheme-handler/lumra;".
    for (const auto& s : schemes_) mime += "x-scheme-handler/" + s + ";";
  }
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + xdg::escape_value(options_.app_name) + "\n";
  text += "Exec=" + *exec + "\n";
  // NoDisplay keeps the entry out of menus; it only routes links.
  text += "Terminal=false\nNoDisplay=true\n";
  text += "MimeType=" + mime + "\n";
  return text;
}

std::expected<void, std::string> DeepLinks::register_scheme(std::string_view scheme) {
  auto runs = prepare_registration(scheme);
  if (!runs) return std::unexpected(runs.error());
  return run_helpers(*runs);
}

std::expected<std::vector<DeepLinks::HelperRun>, std::string> DeepLinks::prepare_registration(
    std::string_view scheme) {
  auto lower = valid_scheme(scheme);
  if (!lower) return std::unexpected("\"" + std::string(scheme) + "\" is not a URL scheme");
  {
    // The scheme is added before the entry text is built so MimeType includes it. It stays in
    // schemes_ even if a later step returns an error.
    std::lock_guard lock(mutex_);
    if (std::find(schemes_.begin(), schemes_.end(), *lower) == schemes_.end()) {
      schemes_.push_back(*lower);
    }
  }
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  // The file is written only when its bytes differ or it can't be read, so repeated registration
  // leaves an up-to-date entry untouched.
  if (read_text(*path) != *text) {
    if (auto written = xdg::write_entry(*path, *text); !written)
      return std::unexpected(written.error());
  }

  std::vector<HelperRun> runs;
  std::string type = "x-scheme-handler/" + *lower;
  // xdg-mime writes "<type>=<entry>" into the user's mimeapps.list.
  bool is_default = false;
  if (auto config = base::config_home()) {
    if (auto list = read_text(*config / "mimeapps.list")) {
      if (auto value = first_value(*list, "Default Applications", type)) {
        auto apps = split_list(*value);
        // The handler counts as the default only when this entry is first in that list. A missing
        // config home, mimeapps.list or line leads to setting the default again.
        is_default = !apps.empty() && apps.front() == options_.desktop_file_name;
      }
    }
  }
  if (!is_default) runs.push_back({"xdg-mime", "default", options_.desktop_file_name, type});
  // update-desktop-database lists the entry under every type of its MimeType.
  bool cached = false;
  if (auto cache = read_text(path->parent_path() / "mimeinfo.cache")) {
    std::lock_guard lock(mutex_);
    // The cache is taken as current only if the line of every registered scheme lists this entry,
    // so adding a scheme triggers a rebuild.
    cached = std::all_of(schemes_.begin(), schemes_.end(), [&](const std::string& s) {
      auto value = first_value(*cache, "MIME Cache", "x-scheme-handler/" + s);
      if (!value) return false;
      auto apps = split_list(*value);
      return std::find(apps.begin(), apps.end(), options_.desktop_file_name) != apps.end();
    });
  }
  // The rebuild covers the entry's directory, the same place where mimeinfo.cache was looked for.
  if (!cached) runs.push_back({"update-desktop-database", path->parent_path().string()});
  return runs;
}

// Runs stop at the first failure without undoing earlier ones. Each run is limited by
// helper_time_limit.
std::expected<void, std::string> DeepLinks::run_helpers(const std::vector<HelperRun>& runs) const {
  for (const auto& run : runs) {
    if (auto ran = xdg::run_command(run, options_.helper_time_limit); !ran) return ran;
  }
  return {};
}

std::optional<std::vector<std::string>> DeepLinks::get_current() const {
  std::lock_guard lock(mutex_);
  // No links gives nullopt rather than an empty list.
  if (current_.empty()) return std::nullopt;
  return current_;
}

std::optional<std::string> DeepLinks::handle_second_launch(const std::vector<std::string>& argv) {
  // Only a launch with exactly one argument after the program is read, matching the single "%u" of
  // the Exec line. A link found there replaces current_ instead of being appended.
  if (argv.size() != 2) return std::nullopt;
  auto link = scheme_link(argv[1]);
  if (!link) return std::nullopt;
  std::lock_guard lock(mutex_);
  current_ = {*link};
  return link;
}

// The links go out as a JSON array of strings in their given order.
nlohmann::json DeepLinks::new_url_payload(const std::vector<std::string>& urls) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& u : urls) array.push_back(u);
  return array;
}

}  // namespace wv
