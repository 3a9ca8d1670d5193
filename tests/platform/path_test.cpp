// Lexical path cleaning and joining.
#include <gtest/gtest.h>

#include "platform/path.hpp"

namespace {

TEST(CleanPath, FoldsDotsAndSeparators) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Empty becomes ".". A ".." above the root is dropped ("/../x" gives "/x"), while a leading
  // relative ".." is kept ("a/../.." gives ".."). Trailing slashes go, and repeated slashes fold
  // into one.
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"//compile", "/compile"},
      {"/./compile", "/compile"}, {"/a/../compile", "/compile"}, {"/../x", "/x"},
      {"a/b/", "a/b"},    {"../a", "../a"},     {"a/../..", ".."},
      {"cache//0102", "cache/0102"}, {"./cache", "cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(platform::JoinPath("cache", "0102"), "cache/0102");
  EXPECT_EQ(platform::JoinPath("cache/", "blink.c"), "cache/blink.c");
  EXPECT_EQ(platform::JoinPath("", "blink.c"), "blink.c");
  // The joined result is cleaned: "/tmp/x/../c" plus "script.ld" gives "/tmp/c/script.ld". An
  // empty first part adds no slash.
  EXPECT_EQ(platform::JoinPath("/tmp/x/../c", "script.ld"), "/tmp/c/script.ld");
}

} // namespace
