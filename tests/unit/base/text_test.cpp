#include "base/text.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"

namespace base {
namespace {

TEST(Lower, ChangesAsciiCapitalsOnly) {
  EXPECT_EQ(lower("HTTPS://Example.COM/Ab"), "https://example.com/ab");
  // UTF-8 bytes (here "É" and "لو") stay as they are, whatever the locale.
  EXPECT_EQ(lower("\xC3\x89T\xD9\x84\xD9\x88"), "\xC3\x89t\xD9\x84\xD9\x88");
  EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(Base64, EncodesWithFillAndReadsItBack) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
      {"\xfb\xff", "+/8="},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

// The updater reads its key and signatures with libsodium's strict reading of the original
// alphabet with fill; this reading must agree with it on every case.
std::optional<std::string> sodium_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

TEST(Base64, RefusesAllButTheCanonicalText) {
  const char* refused[] = {
      "Zg",         // no fill
      "Zg=",        // too little fill
      "Zg===",      // too much
      "Zm8",        // no fill
      "Zh==",       // bits after the last byte
      "Zm9=",       // bits after the last byte
      "Z===",       // one character of a group
      "====",       //
      "Zg==Zg==",   // fill before the end
      "Zm9v\n",     // line break
      " Zm9v",      // space
      "Zm9v Zm9v",  // space inside
      "Zm-v",       // URL-safe alphabet
      "Zm_v",       //
      "Zm9",        // short group
      "Z",          //
  };
  for (const char* text : refused) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    EXPECT_EQ(sodium_decode(text), std::nullopt) << text;
  }
  for (const char* text : {"", "Zg==", "Zm8=", "Zm9v", "+/8=", "+/+/", "AP/+gA=="})
    EXPECT_EQ(base64_decode(text), sodium_decode(text)) << text;
}

}  // namespace
}  // namespace base
