// The depth-limited JSON reader: nesting is refused while the value is built, not afterwards.
// This program counts the bytes that operator new hands out, to see what a parse holds.
#include "base/json_depth.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  live_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace base {
namespace {

std::string nested(std::size_t depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDepth, AcceptsOneValueNestedUpToTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"reply", R"( {"token":"lmr_x","account":{"id":"a"}} )", true},
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"arrays one deeper", nested(kMaxJsonDepth + 1, "[", "1", "]"), false},
      {"objects at the limit", nested(kMaxJsonDepth, R"({"k":)", "1", "}"), true},
      {"objects one deeper", nested(kMaxJsonDepth + 1, R"({"k":)", "1", "}"), false},
      {"mixed one deeper", "{\"a\":" + nested(kMaxJsonDepth, "[", "{}", "]") + "}", false},
      // Depth is nesting, not a count of containers: many siblings at depth 2 are fine.
      {"wide",
       "[" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += (i ? ",[]" : "[]");
             return s;
           }() +
           "]",
       true},
      {"empty", "", false},
      {"not JSON", "<html>oops</html>", false},
      {"trailing text", R"({"token":"lmr_x"} x)", false},
      {"two values", "{} {}", false},
  };
  for (const auto& c : cases) {
    auto value = parse_json_limited(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
  }
  auto value = parse_json_limited(R"({"token":"lmr_x","account":{"id":"a"}})");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["account"]["id"], "a");
}

// A million levels take 2 MB of text; built first and measured afterwards they take
// hundreds of MB.
TEST(JsonDepth, DeepNestingIsRefusedBeforeItIsBuilt) {
  for (const char* open : {"[", "{\"k\":"}) {
    std::string text = nested(1'000'000, open, "1", open[0] == '[' ? "]" : "}");
    const std::size_t before = live_bytes;
    peak_bytes = before;
    EXPECT_FALSE(parse_json_limited(text));
    EXPECT_LT(peak_bytes - before, std::size_t{1} << 20) << open;
  }
}

}  // namespace
}  // namespace base
