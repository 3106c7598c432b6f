// Shared libraries opened at their first use rather than linked: opening one, and finding the
// functions the program calls in it, each listed once with its member and symbol name.
//
// A library's functions are written as a list macro of F(member, symbol) pairs:
//
//   #define LUMRA_FOO_FUNCTIONS(F) F(init, foo_init) F(run, foo_run)
//   struct Foo {
//     LUMRA_LIBRARY_FUNCTIONS(LUMRA_FOO_FUNCTIONS)
//   };
//
// Each member is typed as the symbol is declared (its library's header, or a declaration of
// our own where the library has none that may be included), and
// `SharedLibrary::functions<Foo>()` finds them all.
#pragma once

#include <expected>
#include <string>

namespace base {

class SharedLibrary {
 public:
  // The functions of Functions (a struct written with LUMRA_LIBRARY_FUNCTIONS), or a text
  // naming every symbol the library lacks ("libfoo.so.1 lacks foo_init, foo_run").
  template <typename Functions>
  std::expected<Functions, std::string> functions() const {
    Functions out{};
    std::string missing;
    out.find_each([&](const char* symbol, auto& fn) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(find(symbol));
      if (fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(symbol);
    });
    if (!missing.empty()) return std::unexpected(name_ + " lacks " + missing);
    return out;
  }

  // The address of symbol, or nullptr when the library has none.
  void* find(const char* symbol) const;

  // Unloads the library: only when nothing it handed out is kept.
  void close();

  const std::string& name() const { return name_; }

 private:
  friend std::expected<SharedLibrary, std::string> open_library(const std::string& soname);
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}

  void* handle_;
  std::string name_;
};

// Opens the library soname. It stays loaded for the life of the process unless closed: the
// functions, types and callbacks it hands out live as long as what holds them. The error is
// the loader's own text.
std::expected<SharedLibrary, std::string> open_library(const std::string& soname);

}  // namespace base

#define LUMRA_LIBRARY_MEMBER_(member, symbol) decltype(&::symbol) member = nullptr;
#define LUMRA_LIBRARY_FIND_(member, symbol) find(#symbol, member);

// The members of a library's functions, and the walk over them that
// SharedLibrary::functions uses.
#define LUMRA_LIBRARY_FUNCTIONS(list)                  \
  list(LUMRA_LIBRARY_MEMBER_) template <typename Find> \
  void find_each(Find&& find) {                        \
    list(LUMRA_LIBRARY_FIND_)                          \
  }
