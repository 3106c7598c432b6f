/*
 * Turns the text of a release manifest into an update offer for one platform name. The running
 * version and the manifest's version are both parsed as semantic versions. An offer is made only
 * when the manifest's version is strictly higher and the manifest has an entry for the target.
 * Malformed parts become an error text instead. current_target picks the platform name at compile
 * time from the processor macros.
 */
#include "facilities/updater/manifest.h"

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/semver.h"

namespace wv {
namespace {

template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A version of the manifest or of the running program; the reason of a refusal is the text.
std::expected<base::SemVer, std::string> read_version(std::string_view text) {
  auto version = base::SemVer::parse(text);
  // The refused text goes into the message, so a caller can see which version was wrong.
  if (!version) return fail<base::SemVer>("not a semantic version: " + std::string(text));
  return version;
}

}  // namespace

std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(
    std::string_view body, std::string_view current_version, std::string_view target) {
  using Out = std::optional<UpdateInfo>;
  // The running version is checked before the manifest is read, so a build whose own version does
  // not parse fails the same way whatever the server sends.
  auto current = read_version(current_version);
  if (!current) return fail<Out>("the running version: " + current.error());
  // Read like every other server reply: nesting deeper than the guard's limit is refused.
  auto parsed = base::parse_json_limited(body);
  if (!parsed || !parsed->is_object()) return fail<Out>("the update manifest is not a JSON object");
  const nlohmann::json& doc = *parsed;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return fail<Out>("the update manifest has no version");
  auto offered = read_version(version->get_ref<const std::string&>());
  if (!offered) return fail<Out>("the update manifest: " + offered.error());
  // An equal or lower version means no update, not an error. With 1.2.3 running, a manifest
  // offering 1.2.3 or 1.2.0 gives an empty optional.
  if (base::compare_versions(*offered, *current) <= 0) return Out{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return fail<Out>("the update manifest has no platforms");
  }
  auto entry = platforms->find(std::string(target));
  // A missing entry for this target is also no update, so a release can leave platforms out.
  if (entry == platforms->end()) return Out{};
  if (!entry->is_object())
    return fail<Out>("the update manifest's entry for " + std::string(target) +
                     " is not an object");
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) {
    return fail<Out>("the update manifest's entry for " + std::string(target) + " has no url");
  }
  // A missing or null field gives an empty text and a non-string gives nothing. notes and pub_date
  // fall back to empty either way, while a non-string signature is refused below.
  auto text = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto signature = text(*entry, "signature");
  if (!signature) return fail<Out>("the update manifest's signature is not a text");

  UpdateInfo info;
  // The version is kept as the manifest wrote it, not as it was parsed.
  info.version = version->get<std::string>();
  info.notes = text(doc, "notes").value_or("");
  info.pub_date = text(doc, "pub_date").value_or("");
  info.target = std::string(target);
  info.url = url->get<std::string>();
  info.signature = std::move(*signature);
  return info;
}

std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

}  // namespace wv
