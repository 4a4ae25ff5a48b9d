/*
 * Checks that Install puts a list of files below a root with exact content and modes, and that a
 * failure part way keeps the earlier files and writes none of the later ones. The expected errors
 * show a file being written under a temporary ".tmp-" name beside its target and then renamed, so
 * helpers search for leftovers and mask the random digits. The umask and the file size limit apply
 * to the whole process and are restored after use.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/systemdunit/unit.h"
#include "tests/support/temp_dir.h"

namespace orvane::systemdunit {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Every path below dir whose name marks an unfinished atomic write.
std::vector<std::string> leftoverTemps(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// The random part of a temporary file's name, made comparable.
std::string withoutRandom(std::string text) {
  for (size_t at = text.find(".tmp-"); at != std::string::npos; at = text.find(".tmp-", at + 1)) {
    // Skips the five characters of ".tmp-" and replaces the digits behind them, so
    // ".c.service.tmp-4821" becomes ".c.service.tmp-N".
    size_t end = at + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at + 5, end - at - 5, "N");
  }
  return text;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again. The pattern must not be empty, since it would match at each position
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SystemdunitInstall : public ::testing::Test {
 protected:
  // A fixed umask makes the expected modes independent of the environment that starts the tests.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  TempDir root_;
  mode_t oldUmask_ = 0;
};

TEST_F(SystemdunitInstall, WritesFilesWithExactModesUnderTheRoot) {
  // The old file is longer than its replacement and has another mode, so a leftover tail or a kept
  // 0777 would show.
  writeFile(root_ / "etc/systemd/system/old.service", "stale content that is longer", 0777);
  ::chmod((root_ / "etc").c_str(), 0700);
  // Mode 0 means 0644. A relative path lands below the root, and a leading "/.." stops there, so
  // "/../top.conf" becomes top.conf in the root.
  const std::vector<File> files{
      {"/etc/systemd/system/a.service", "[Unit]\n", 0},
      {"/etc/systemd/system/a.service.d/10-x.conf", "[Service]\n", 0600},
      {"/etc/systemd/system/old.service", "new\n", 0644},
      {"var/lib/units/rel.service", "", 0},
      {"/../top.conf", "top\n", 0640},
  };
  // The second round installs over the results of the first and must end in the same state.
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(systemdunit::Install(root_.path(), files)) << round;
    EXPECT_EQ(readFile(root_ / "etc/systemd/system/a.service"), "[Unit]\n");
    EXPECT_EQ(modeOf(root_ / "etc/systemd/system/a.service"), 0644u);
    EXPECT_EQ(readFile(root_ / "etc/systemd/system/a.service.d/10-x.conf"), "[Service]\n");
    EXPECT_EQ(modeOf(root_ / "etc/systemd/system/a.service.d/10-x.conf"), 0600u);
    EXPECT_EQ(readFile(root_ / "etc/systemd/system/old.service"), "new\n");
    EXPECT_EQ(modeOf(root_ / "etc/systemd/system/old.service"), 0644u);
    EXPECT_EQ(readFile(root_ / "var/lib/units/rel.service"), "");
    EXPECT_EQ(readFile(root_ / "top.conf"), "top\n");
    EXPECT_EQ(modeOf(root_ / "top.conf"), 0640u);
    // New directories get 0755; an existing one keeps its mode.
    EXPECT_EQ(modeOf(root_ / "etc/systemd/system/a.service.d"), 0755u);
    EXPECT_EQ(modeOf(root_ / "var/lib/units"), 0755u);
    EXPECT_EQ(modeOf(root_ / "etc"), 0700u);
    EXPECT_TRUE(leftoverTemps(root_.path()).empty());
  }
}

TEST_F(SystemdunitInstall, WithoutARootPathsAreUsedAsTheyAre) {
  ASSERT_FALSE(systemdunit::Install("", {{root_ / "x/./a.service", "a\n", 0}}));
  EXPECT_EQ(readFile(root_ / "x/a.service"), "a\n");

  // Without a root a relative path is refused instead of being resolved against the working
  // directory.
  base::Error err = systemdunit::Install("", {{"etc/x.service", "x", 0}});
  EXPECT_EQ(err.message(), "systemdunit: etc/x.service is not an absolute path");
}

// Writes beyond the limit fail with EFBIG instead of raising SIGXFSZ, for
// as long as this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
    // again.
    small.rlim_cur = bytes;
    // SIGXFSZ ends the process by default, so it is ignored before the limit drops, and the
    // destructor undoes the two steps in reverse.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// Five files; the third fails. The first two must be installed, what the
// third found must be unchanged, the last two never written, and no
// temporary file may remain anywhere.
TEST_F(SystemdunitInstall, StopsAtTheFirstFailureAndCleansUp) {
  struct Case {
    const char* name;
    std::string existing;  // a file made beforehand with "old" and mode 0600
    std::string thirdPath;
    std::string thirdContent;
    std::string wantError;  // ROOT stands for the root directory
  };
  // The causes in turn: 8192 bytes against a limit of 4096, a target that is a directory because
  // it holds "keep", a file where a directory is needed, and a relative path that climbs out of
  // the root, which is an error although "/.." is not.
  const Case cases[] = {
      {"write fails (file size limit)", "etc/c.service", "/etc/c.service",
       std::string(8192, 'x'),
       "systemdunit: writing ROOT/etc/c.service: write ROOT/etc/.c.service.tmp-N: "
       "file too large"},
      {"rename onto a directory", "etc/c.service/keep", "/etc/c.service", "c",
       "systemdunit: renaming ROOT/etc/c.service into place: rename "
       "ROOT/etc/.c.service.tmp-N ROOT/etc/c.service: is a directory"},
      {"directory blocked by a file", "etc/blocker", "/etc/blocker/c.service", "c",
       "systemdunit: creating the directory of ROOT/etc/blocker/c.service: "
       "mkdir ROOT/etc/blocker: not a directory"},
      {"path escapes the root", "", "../c.service", "c",
       "systemdunit: ../c.service escapes root ROOT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root, so files from one case cannot satisfy the checks of the next.
    TempDir root;
    if (!c.existing.empty()) writeFile(root / c.existing, "old", 0600);
    const std::vector<File> files{
        {"/etc/a.service", "a", 0},
        {"/lib/b.service", "b", 0},
        {c.thirdPath, c.thirdContent, 0},
        {"/etc/d.service", "d", 0},
        {"/var/e.service", "e", 0},
    };

    base::Error err;
    {
      // The limit ends with this block, before the checks, because it would also apply to test
      // output that goes to a file.
      FileSizeLimit limit(4096);
      err = systemdunit::Install(root.path(), files);
    }

    ASSERT_TRUE(err);
    EXPECT_EQ(withoutRandom(err.message()),
              replaceAll(c.wantError, "ROOT", root.path()));
    EXPECT_EQ(readFile(root / "etc/a.service"), "a");
    EXPECT_EQ(readFile(root / "lib/b.service"), "b");
    if (!c.existing.empty()) {
      EXPECT_EQ(readFile(root / c.existing), "old");
      EXPECT_EQ(modeOf(root / c.existing), 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(root / "etc/d.service"));
    // Not even the directory of the fifth file may have been made.
    EXPECT_FALSE(std::filesystem::exists(root / "var"));
    EXPECT_EQ(leftoverTemps(root.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvane::systemdunit
