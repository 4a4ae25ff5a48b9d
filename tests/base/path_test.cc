/*
 * Table tests for path functions that work on the text alone, with no need for the named files to
 * exist.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace orvane::base::path {
namespace {

// A rooted path drops ".." at the root, while a relative one keeps what it cannot cancel: in
// "a/../.." the first ".." removes a and the second stays. Names such as "..x" and "..." are
// ordinary elements.
TEST(Path, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a//b/./c/..", "/a/b"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"", "."},
      {"//", "/"},
      {"x//y/", "x/y"},
      {"/", "/"},
      {".", "."},
      {"../../a/../b", "../../b"},
      {"a/b/../../../c", "../c"},
      {"/a/b/c/../../..", "/"},
      {"./a/./", "a"},
      {"abc/..x/y", "abc/..x/y"},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

// Empty elements are skipped and the result is cleaned. A later absolute element does not restart
// the path, and nothing but empty elements gives "" rather than ".".
TEST(Path, Join) {
  const struct {
    std::vector<std::string_view> elems;
    const char* want;
  } cases[] = {
      {{"/srv/node/", "../x"}, "/srv/x"},
      {{"/mnt", "/etc"}, "/mnt/etc"},
      {{"relative/node", "token"}, "relative/node/token"},
      {{"a", ""}, "a"},
      {{"", ""}, ""},
      {{}, ""},
      {{"", "b"}, "b"},
      {{"a", "", "b/"}, "a/b"},
      {{"/", "a"}, "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.elems), c.want);
}

TEST(Path, DirBaseIsAbs) {
  const struct {
    const char* in;
    const char* dir;
    const char* base;
    bool abs;
  } cases[] = {
      {"/a/b", "/a", "b", true},    {"x", ".", "x", false},     {"/a/", "/a", "a", true},
      {"", ".", ".", false},        {"/", "/", "/", true},      {"//x", "/", "x", true},
      {"a/b//", "a/b", "b", false}, {"../c", "..", "c", false},
  };
  // A trailing slash separates the two: for "/a/" Dir is "/a", but Base ignores the slash and
  // gives "a".
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.dir) << "Dir(\"" << c.in << "\")";
    EXPECT_EQ(Base(c.in), c.base) << "Base(\"" << c.in << "\")";
    EXPECT_EQ(IsAbs(c.in), c.abs) << "IsAbs(\"" << c.in << "\")";
  }
}

}  // namespace
}  // namespace orvane::base::path
