// The join secrets go to disk as one batch: each file whole or not at all,
// renamed in order, and no temporary file left behind whatever fails, nor
// one that an earlier, killed batch left.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/nodeagent/files.h"
#include "tests/support/temp_dir.h"

namespace orvane::nodeagent {
namespace {

using orvane::testing::exists;
using orvane::testing::modeOf;
using orvane::testing::readFile;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

// Every name under dir, recursively, that looks like a temporary file.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name.find(".tmp-") != std::string::npos) out.push_back(dir + "/" + name);
      if (e->d_type == DT_DIR) {
        for (std::string& sub : leftovers(dir + "/" + name)) out.push_back(std::move(sub));
      }
    }
    ::closedir(d);
  }
  return out;
}

TEST(WriteAtomicFiles, EachFileWholeOrNotAtAll) {
  struct Case {
    const char* name;
    // The third file's path, relative to the scratch directory unless it
    // starts with "/".
    std::string third;
    std::function<void(const TempDir&)> setup;
    std::string wantErr;  // its start; empty for success
    // The contents afterwards of the first three files (the third's only
    // when it is in the scratch directory).
    std::vector<std::string> want;
  } cases[] = {
      {"all written, directories made", "c/new/three", [](const TempDir&) {}, "",
       {"one", "two", "three"}},
      {"a temporary file cannot be made: nothing changes", "/proc/self/orvane-three",
       [](const TempDir&) {}, "nodeagent: creating a temporary file beside /proc/self/orvane-three: ",
       {"old one", "old two"}},
      {"a rename fails: the files before it are in place, the rest unchanged", "c/new/three",
       [](const TempDir& d) {
         ::unlink((d / "a/two").c_str());
         writeFile(d / "a/two/keep", "x");
       },
       "nodeagent: renaming ", {"one", "", "old three"}},
      {"temporary files of a batch killed before its renames are removed", "c/new/three",
       [](const TempDir& d) {
         writeFile(d / "a/.one.tmp-4242", "half a secret");
         writeFile(d / "c/new/.three.tmp-7", "");
       },
       "", {"one", "two", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "a/one", "old one", 0644);
    writeFile(dir / "a/two", "old two", 0644);
    const bool local = !c.third.starts_with("/");
    const std::string third = local ? dir / c.third : c.third;
    if (local) writeFile(third, "old three", 0644);
    c.setup(dir);

    const base::Error e = writeAtomicFiles({{dir / "a/one", "one", 0600},
                                            {dir / "a/two", "two", 0640},
                                            {third, "three", 0600}});
    if (c.wantErr.empty()) {
      EXPECT_EQ(e.message(), "");
    } else {
      EXPECT_TRUE(e.message().starts_with(c.wantErr)) << e.message();
    }
    const std::string paths[] = {dir / "a/one", dir / "a/two", third};
    for (size_t i = 0; i < c.want.size(); ++i) {
      if (c.want[i].empty()) continue;
      EXPECT_EQ(readFile(paths[i]), c.want[i]) << paths[i];
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

TEST(WriteAtomicFiles, ModesExactlyAsAskedAndEmptyFilesToo) {
  ::umask(077);
  TempDir dir;
  ASSERT_EQ(writeAtomicFiles({{dir / "d/e/secret", "s", 0600},
                              {dir / "d/public", "p", 0644},
                              {dir / "d/e/stamp", "", 0600}})
                .message(),
            "");
  EXPECT_EQ(modeOf(dir / "d/e/secret"), 0600u);
  EXPECT_EQ(modeOf(dir / "d/public"), 0644u);
  EXPECT_EQ(modeOf(dir / "d/e"), 0700u);
  EXPECT_TRUE(exists(dir / "d/e/stamp"));
  EXPECT_EQ(readFile(dir / "d/e/stamp"), "");
  EXPECT_EQ(writeAtomicFiles({}).message(), "");
}

}  // namespace
}  // namespace orvane::nodeagent
