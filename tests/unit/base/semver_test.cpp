// Reading, writing and ordering semantic versions.
#include "base/semver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::SemVer;

SemVer v(const char* text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  };
  const Case cases[] = {
      {"1.0.1", true, "1.0.1"},
      {"0.0.0", true, "0.0.0"},
      {"10.20.30-rc.1+build.5", true, "10.20.30-rc.1+build.5"},
      {"1.0.0-0A.is.legal", true, "1.0.0-0A.is.legal"},
      {"1.0.0+001", true, "1.0.0+001"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", false, ""},
      {"01.0.1", false, ""},
      {"1.00.0", false, ""},
      {"1.0.00", false, ""},
      {"1", false, ""},
      {"1.0", false, ""},
      {"1.0.1.2", false, ""},
      {"1..1", false, ""},
      {"1.-1.0", false, ""},
      {"a.b.c", false, ""},
      {"1.0.1-", false, ""},
      {"1.0.1-01", false, ""},
      {"1.0.1-a..b", false, ""},
      {"1.0.1+", false, ""},
      {"1.0.1-a_b", false, ""},
      {"v1.0.1", false, ""},
      {" 1.0.1", false, ""},
      {"1.0.1 ", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = SemVer::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << '"' << c.text << '"';
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->to_string(), c.canonical);
    }
  }
  auto parts = SemVer::parse("1.2.3-rc.1+exp.sha.5114f85");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, (SemVer{1, 2, 3, "rc.1", "exp.sha.5114f85"}));
}

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const std::vector<const char*> ascending = {"0.9.9",
                                              "1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0",
                                              "1.0.1-0",
                                              "1.0.1",
                                              "1.0.2",
                                              "1.0.10",
                                              "1.1.0",
                                              "2.0.0",
                                              "10.0.0",
                                              "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(base::compare_versions(v(ascending[i]), v(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(base::compare_versions(v(ascending[i + 1]), v(ascending[i])), 0)
        << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(base::compare_versions(v("1.0.1"), v("1.0.1")), 0);
  EXPECT_EQ(base::compare_versions(v("1.0.1+build.7"), v("1.0.1")), 0);
  EXPECT_EQ(base::compare_versions(v("1.0.1-rc.1+a"), v("1.0.1-rc.1+b")), 0);
  // Numeric identifiers beyond 64 bits still compare as numbers.
  EXPECT_LT(
      base::compare_versions(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000")), 0);
}

}  // namespace
