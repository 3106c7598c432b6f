#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr char kFffd[] = "\xEF\xBF\xBD";

TEST(Utf8Decode, ReadsOneCharacterOrTheMaximalInvalidSubpart) {
  struct Case {
    std::string text;
    std::size_t at;
    char32_t code_point;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", 0, 'a', 1, true},
      {std::string("\0", 1), 0, 0, 1, true},
      {"\xC2\x80", 0, 0x80, 2, true},                            // the shortest two-byte form
      {"\xDF\xBF", 0, 0x7FF, 2, true},                           //
      {"\xE0\xA0\x80", 0, 0x800, 3, true},                       // the shortest three-byte form
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},                      // just below the surrogates
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3, true},                      //
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},                 // the shortest four-byte form
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},                // the last code point
      {"x\xD9\x84y", 1, 0x644, 2, true},                         // in the middle of a text
      {"\x80", 0, kReplacementCharacter, 1, false},              // a stray continuation byte
      {"\xC0\xAF", 0, kReplacementCharacter, 1, false},          // overlong lead: alone
      {"\xC1\xBF", 0, kReplacementCharacter, 1, false},          //
      {"\xE0\x9F\xBF", 0, kReplacementCharacter, 1, false},      // overlong three-byte form
      {"\xED\xA0\x80", 0, kReplacementCharacter, 1, false},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, kReplacementCharacter, 1, false},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0, kReplacementCharacter, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, kReplacementCharacter, 1, false},  // no lead byte
      {"\xFF", 0, kReplacementCharacter, 1, false},
      {"\xE2\x82", 0, kReplacementCharacter, 2, false},      // cut short by the end
      {"\xE2\x82x", 0, kReplacementCharacter, 2, false},     // cut short by another byte
      {"\xF0\x9F\x98", 0, kReplacementCharacter, 3, false},  //
      {"\xF0\x9F\xC3\xBC", 0, kReplacementCharacter, 2, false},
  };
  for (const auto& c : cases) {
    Utf8Char got = decode_utf8(c.text, c.at);
    EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Append, WritesWhatTheDecoderReadsBack) {
  for (char32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x644u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                      0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string text;
    append_utf8(text, cp);
    Utf8Char back = decode_utf8(text, 0);
    EXPECT_TRUE(back.valid) << std::hex << unsigned(cp);
    EXPECT_EQ(back.code_point, cp);
    EXPECT_EQ(back.size, text.size());
  }
  // A surrogate (from a lone \u escape) gets its three-byte form, which is no valid UTF-8.
  std::string surrogate;
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
  EXPECT_FALSE(is_valid_utf8(surrogate));
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = kFffd;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xBC", "\xC3\xBC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is valid
      {"\xFF", r},
      {"\xC3", r},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"a\xF0\x9F\xC3\xBC", "a" + r + "\xC3\xBC"},  // the byte that broke it starts anew
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8CutChars, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string out;
  } cases[] = {
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"\xD9\x84\xD9\x88\xD9\x85", 2, "\xD9\x84\xD9\x88"},  // two Arabic letters of three
      {"a\xF0\x9F\x98\x80"
       "b",
       2, "a\xF0\x9F\x98\x80"},
      {"\xFF\xFE"
       "a",
       2, "\xFF\xFE"},  // each invalid byte counts as one
      {"\xE2\x82"
       "ab",
       2,
       "\xE2\x82"
       "a"},  // a cut-short sequence counts as one
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_chars(c.text, c.count), c.out) << testing::PrintToString(c.text) << c.count;
}

// Every White_Space character of Unicode, and the neighbours that are not.
TEST(Utf8WhiteSpace, KnowsUnicodeWhiteSpace) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,
                            0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,
                            0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x10FFFF};
  for (char32_t c : white) {
    std::string text;
    append_utf8(text, c);
    EXPECT_TRUE(is_white_space(c)) << std::hex << unsigned(c);
    EXPECT_EQ(white_space_at(text + "x", 0), text.size()) << std::hex << unsigned(c);
    EXPECT_TRUE(has_white_space("x" + text + "y")) << std::hex << unsigned(c);
    EXPECT_EQ(trim_white_space(text + "x" + text), "x") << std::hex << unsigned(c);
  }
  for (char32_t c : other) {
    std::string text;
    append_utf8(text, c);
    EXPECT_FALSE(is_white_space(c)) << std::hex << unsigned(c);
    EXPECT_EQ(white_space_at(text, 0), 0u) << std::hex << unsigned(c);
    EXPECT_FALSE(has_white_space("x" + text + "y")) << std::hex << unsigned(c);
    EXPECT_EQ(trim_white_space(text), text) << std::hex << unsigned(c);
  }
}

TEST(Utf8WhiteSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},  // U+3000, U+00A0
      {" a b ", "a b"},
      {"\xE2\x80\x83"
       "id-1\xE2\x80\xA8",
       "id-1"},
      {"\xD9\x84 ", "\xD9\x84"},   // the character before the space is kept whole
      {"a\xE2\x80", "a\xE2\x80"},  // a cut-short sequence at the end is no white space
      {"\xC2 ", "\xC2"},           // nor is a stray lead byte before one
      {"\xC0\xA0"
       "a",
       "\xC0\xA0"
       "a"},  // an overlong space is not one
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  EXPECT_FALSE(has_white_space("\xC0\xA0"));
  EXPECT_FALSE(has_white_space("\xE2\x80"));
}

}  // namespace
}  // namespace base
