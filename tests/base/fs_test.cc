#include "internal/base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace orvane::base::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  void writeFile(const std::string& rel, const std::string& text) const {
    std::ofstream(at(rel)) << text;
  }

  orvane::testing::TempDir tmp_;
  std::string dir_;
};

TEST(ErrnoText, CLocaleWordsLowerCased) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {EEXIST, "file exists"},
      {ENOTEMPTY, "directory not empty"},
      {EROFS, "read-only file system"},
      {ENOSPC, "no space left on device"},
      {ENOEXEC, "exec format error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want);
}

TEST_F(FsTest, ReadFile) {
  // The explicit length keeps the NUL inside the text; without it the string would end after "x".
  writeFile("a", std::string("x\0y", 3));
  Result<std::string> got = ReadFile(at("a"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string("x\0y", 3));

  Result<std::string> missing = ReadFile(at("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + at("missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsExist(missing.error()));
  ASSERT_NE(missing.error().As<OSErrno>(), nullptr);
  EXPECT_EQ(missing.error().As<OSErrno>()->err, ENOENT);

  // A directory can be opened for reading, so the failure comes from the read step and the message
  // says "read".
  Result<std::string> dir = ReadFile(dir_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
}

TEST_F(FsTest, MkdirAll) {
  ASSERT_FALSE(MkdirAll(at("x/y/z"), 0700));
  struct stat st;
  ASSERT_EQ(::stat(at("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(MkdirAll(at("x/y"), 0700)) << "an existing directory is fine";
  EXPECT_FALSE(MkdirAll(at("x/y/z/"), 0700));

  writeFile("file", "");
  // The error names the component in the way, not the requested path.
  EXPECT_EQ(MkdirAll(at("file/a/b"), 0700).message(), "mkdir " + at("file") + ": not a directory");
  EXPECT_EQ(MkdirAll(at("file"), 0700).message(), "mkdir " + at("file") + ": not a directory");
}

TEST_F(FsTest, ChangesAndTheirErrors) {
  writeFile("a", "1");
  ASSERT_FALSE(Chmod(at("a"), 0600));
  struct stat st;
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(Rename(at("a"), at("b")));
  // The target "b" is relative to the link's own directory, so it reaches the renamed file.
  ASSERT_FALSE(Symlink("b", at("link")));
  EXPECT_EQ(*ReadFile(at("link")), "1");
  ASSERT_FALSE(MkdirAll(at("d/e"), 0700));

  const std::string nf = ": no such file or directory";
  EXPECT_EQ(Chmod(at("nope"), 0600).message(), "chmod " + at("nope") + nf);
  EXPECT_EQ(Rename(at("nope"), at("c")).message(), "rename " + at("nope") + " " + at("c") + nf);
  Error exists = Symlink("/t", at("link"));
  EXPECT_EQ(exists.message(), "symlink /t " + at("link") + ": file exists");
  EXPECT_TRUE(IsExist(exists));
  Error notEmpty = Remove(at("d"));
  EXPECT_EQ(notEmpty.message(), "remove " + at("d") + ": directory not empty");
  // ENOTEMPTY counts as "exists" too, not just EEXIST.
  EXPECT_TRUE(IsExist(notEmpty));
  EXPECT_EQ(Remove(at("nope")).message(), "remove " + at("nope") + nf);
  // b is a regular file by now, so a path through it fails with ENOTDIR, not ENOENT.
  EXPECT_EQ(Remove(at("b/x")).message(), "remove " + at("b/x") + ": not a directory");

  EXPECT_FALSE(Remove(at("d/e")));
  // Removing b leaves link dangling, so the next call passes only if Remove acts on the link
  // itself.
  EXPECT_FALSE(Remove(at("b")));
  EXPECT_FALSE(Remove(at("link")));
}

TEST_F(FsTest, ReadDirNames) {
  // Created out of order, so the sorted names below do not follow creation order.
  for (const char* n : {"b", "a", ".hidden", "c"}) writeFile(n, "");
  ASSERT_FALSE(MkdirAll(at("sub"), 0700));
  Result<std::vector<std::string>> names = ReadDirNames(dir_);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "a", "b", "c", "sub"}));

  EXPECT_EQ(ReadDirNames(at("nope")).error().message(),
            "open " + at("nope") + ": no such file or directory");
  EXPECT_EQ(ReadDirNames(at("a")).error().message(), "readdirent " + at("a") + ": not a directory");
}

}  // namespace
}  // namespace orvane::base::fs
