#include "base/library.h"

#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

// Declared only, so that the lists below can name them; no library defines them.
extern "C" int lumra_test_missing_one(void);
extern "C" int lumra_test_missing_two(int);

namespace {

constexpr const char* kLibc = "libc.so.6";

#define LIBC_FUNCTIONS(F) \
  F(length, strlen)       \
  F(process_id, getpid)
struct Libc {
  LUMRA_LIBRARY_FUNCTIONS(LIBC_FUNCTIONS)
};

#define PARTLY_MISSING(F)        \
  F(one, lumra_test_missing_one) \
  F(length, strlen)              \
  F(two, lumra_test_missing_two)
struct PartlyMissing {
  LUMRA_LIBRARY_FUNCTIONS(PARTLY_MISSING)
};

TEST(OpenLibrary, FindsEveryListedFunctionTypedAsDeclared) {
  auto so = base::open_library(kLibc);
  ASSERT_TRUE(so) << so.error();
  auto libc = so->functions<Libc>();
  ASSERT_TRUE(libc) << libc.error();
  EXPECT_EQ(libc->length("abcd"), 4u);
  EXPECT_EQ(libc->process_id(), getpid());
}

TEST(OpenLibrary, NamesEverySymbolTheLibraryLacks) {
  auto so = base::open_library(kLibc);
  ASSERT_TRUE(so) << so.error();
  auto missing = so->functions<PartlyMissing>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "libc.so.6 lacks lumra_test_missing_one, lumra_test_missing_two");
}

TEST(OpenLibrary, AMissingLibraryIsTheLoadersText) {
  auto so = base::open_library("liblumra-no-such-library.so.7");
  ASSERT_FALSE(so);
  EXPECT_NE(so.error().find("liblumra-no-such-library.so.7"), std::string::npos) << so.error();
}

// A closed library finds nothing, rather than every symbol of the process.
TEST(OpenLibrary, AClosedLibraryFindsNothing) {
  auto so = base::open_library(kLibc);
  ASSERT_TRUE(so) << so.error();
  so->close();
  EXPECT_EQ(so->find("strlen"), nullptr);
  EXPECT_FALSE(so->functions<Libc>());
}

}  // namespace
