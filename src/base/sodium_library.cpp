#include "base/sodium_library.h"

#include <optional>

#ifndef LUMRA_SODIUM_SONAME
#error "LUMRA_SODIUM_SONAME names the libsodium the build was made against"
#endif

namespace base::sodium {
namespace {

#define LUMRA_SODIUM_SET_UP(F) F(init, sodium_init)
struct SetUp {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_SODIUM_SET_UP)
};

// Below zero from sodium_init: no usable randomness or CPU features, and nothing in the
// library can be trusted.
std::optional<Library> open() {
  auto so = open_library(LUMRA_SODIUM_SONAME);
  if (!so) return std::nullopt;
  auto set_up = so->functions<SetUp>();
  auto library = so->functions<Library>();
  if (!set_up || !library || set_up->init() < 0) return std::nullopt;
  return *library;
}

}  // namespace

const Library* library() {
  // Once set up, the library stays for the life of the process.
  static const std::optional<Library> once = open();
  return once ? &*once : nullptr;
}

}  // namespace base::sodium
