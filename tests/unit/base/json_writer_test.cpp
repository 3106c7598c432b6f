#include "base/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base {
namespace {

// What nlohmann::json writes for the same members in the same order: the text the pages and
// the session store read.
std::string dumped(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonObjectWriter, WritesTextsAsTheJsonLibraryDoes) {
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      std::string("\0\x01\x1F\x7F", 4),            // controls as \u00XX, DEL as it is
      "\xD9\x84\xD9\x88\xD9\x85\xD8\xB1\xD8\xA7",  // Arabic stays UTF-8
      "\xE2\x80\xA8\xE2\x80\xA9",                  // U+2028 and U+2029 unescaped
      "\xF0\x9F\x98\x80",
      "bad \xFF byte",  // invalid UTF-8 becomes U+FFFD
      "cut \xE2\x82",
      "\xC0\xAF overlong",
  };
  for (const auto& text : texts) {
    std::string out;
    JsonObjectWriter(out).text<"t">(text).close();
    EXPECT_EQ(out, dumped({{"t", text}})) << testing::PrintToString(text);
  }
}

TEST(JsonObjectWriter, KeepsTheOrderOfItsMembers) {
  const std::int64_t numbers[] = {0, -1, 1500000, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t n : numbers) {
    std::string out;
    JsonObjectWriter(out)
        .boolean<"zeta">(true)
        .integer<"alpha">(n)
        .null<"mid">()
        .text_or_null<"none">(std::nullopt)
        .text_or_null<"some">(std::string("x"))
        .boolean<"off">(false)
        .raw<"raw">("[1,{\"a\":2}]")
        .close();
    nlohmann::ordered_json expected;
    expected["zeta"] = true;
    expected["alpha"] = n;
    expected["mid"] = nullptr;
    expected["none"] = nullptr;
    expected["some"] = "x";
    expected["off"] = false;
    expected["raw"] = nlohmann::ordered_json::parse("[1,{\"a\":2}]");
    EXPECT_EQ(out, dumped(expected));
  }
}

TEST(JsonObjectWriter, NestsThroughMemberAndAppendsToWhatIsThere) {
  std::string out = "[";
  {
    JsonObjectWriter outer(out);
    JsonObjectWriter inner(outer.member<"inner">());
    inner.close();  // an empty object
    JsonObjectWriter second(outer.member<"second">());
    second.integer<"n">(2).close();
    outer.close();
  }
  out += ']';
  EXPECT_EQ(out, "[{\"inner\":{},\"second\":{\"n\":2}}]");
}

}  // namespace
}  // namespace base
