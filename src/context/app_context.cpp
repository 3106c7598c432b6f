/*
 * Assembles the application context from compile-time constants and generated tables, and can run
 * that assembly on a dedicated thread with a large stack. The embedded manifest and grant rows are
 * turned into maps and a resolution, which PermissionAuthority::build compiles; a bad pattern or
 * an unparsable package version ends the build with an error text. The threaded variant passes
 * assets in and the result out through one slot on the caller's stack, and joins before reading
 * it, so the slot outlives the thread.
 */
#include "context/app_context.h"

#include <pthread.h>

#include "facilities/page_scripts.h"
#include "context/embedded.h"
#include "base/text.h"
#include "config/build_config.h"

namespace lumra::context {
namespace {

// 8 * 1024 * 1024 bytes, the 8 MiB named in the error text.
constexpr std::size_t kContextStackBytes = 8388608;

// Splits on single spaces and drops empty pieces: "a  b " gives {"a", "b"}, and an empty list
// gives nothing.
std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto sp = list.find(' ', start);
    if (sp == std::string_view::npos) sp = list.size();
    if (sp > start) out.emplace_back(list.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

struct ThreadSlot {
  AssetStore assets;
  // Left empty until the thread stores its result, so the caller can tell a thread that produced
  // nothing from a failed build.
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_thread_main(void* arg) {
  auto* slot = static_cast<ThreadSlot*>(arg);
  pthread_setname_np(pthread_self(), "lumra-context");
  slot->result.reset();
  slot->result.emplace(build_app_context(std::move(slot->assets)));
  return nullptr;
}

}  // namespace

ManifestMap embedded_manifests() {
  ManifestMap manifests;
  // Every listed key gets a manifest even when no definition or set row names it.
  for (const auto& row : embedded::manifest_rows()) manifests[std::string(row.key)];
  for (const auto& row : embedded::definition_rows()) {
    PermissionDef def{std::string(row.identifier), split(row.allow), split(row.deny)};
    // emplace keeps the first definition when an identifier repeats within a manifest.
    manifests[std::string(row.manifest)].permissions.emplace(def.identifier, std::move(def));
  }
  for (const auto& row : embedded::set_rows()) {
    PermissionSet set{std::string(row.identifier), std::string(row.description),
                      split(row.members)};
    auto& manifest = manifests[std::string(row.manifest)];
    // A default row replaces any earlier default set of that manifest; other sets keep the first
    // of a repeated identifier.
    if (row.is_default) {
      manifest.default_set = std::move(set);
    } else {
      manifest.sets.emplace(set.identifier, std::move(set));
    }
  }
  return manifests;
}

Resolution embedded_resolution() {
  Resolution res;
  for (const auto& row : embedded::grant_rows()) {
    GrantSpec grant;
    // An empty remote column means the grant covers the local page origin, so remote_url stays
    // unset.
    if (!row.remote.empty()) grant.remote_url = std::string(row.remote);
    grant.windows = split(row.windows);
    grant.webviews = split(row.webviews);
    (row.denied ? res.denied : res.allowed)[std::string(row.key)].push_back(std::move(grant));
  }
  return res;
}

std::expected<AppContext, std::string> build_app_context(AssetStore assets) {
  UnreadConfig unread;
  unread.product_name = build::kProductName;
  unread.main_binary_name = build::kBinaryName;
  unread.version = build::kVersion;
  unread.identifier = build::kIdentifier;
  unread.frontend_dist = "../shell";
  unread.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  AppConfig config{plugin_settings()};

  unread.name = build::kProductName;
  unread.authors = build::kAuthors;
  unread.description = build::kDescription;
  unread.package_name = build::kPackageName;
  auto version = base::SemVer::parse(build::kVersion);
  if (!version) return std::unexpected("package version: " + version.error());
  PackageMeta package{std::move(*version)};

  // true makes the program's own commands go through the grant table like plugin commands.
  auto authority = PermissionAuthority::build(embedded_manifests(), embedded_resolution(), true);
  if (!authority) return std::unexpected("permission authority: " + authority.error());

  Image icon{embedded::kIconSide, embedded::kIconSide, embedded::default_icon_rgba()};
  return AppContext{std::move(config),  std::move(assets),     icon,
                    std::move(package), std::move(*authority), wv::global_page_scripts(),
                    std::move(unread)};
}

std::expected<AppContext, std::string> build_app_context_on_thread(AssetStore assets) {
  ThreadSlot slot{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  // The thread is created only when the stack size was accepted; either failure code is reported
  // through errno_text.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") +
                           base::errno_text(rc));
  // The join makes the thread's write to slot.result visible here and keeps slot alive for the
  // whole thread.
  pthread_join(thread, nullptr);
  if (!slot.result) return std::unexpected("the application context thread gave no result");
  if (!*slot.result)
    return std::unexpected("generated application context failed during its creation: " +
                           slot.result->error());
  return std::move(**slot.result);
}

}  // namespace lumra::context
