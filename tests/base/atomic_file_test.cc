// The atomic writer when the directory flush after its renames fails: the
// kernel's own fsync of the directory is made to fail (strace's fault
// injection on exactly that directory), in a child copy of this binary.
#include "internal/base/atomic_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace orvane::base {
namespace {

constexpr const char* kChildVar = "ORVANE_ATOMIC_FILE_CHILD";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body of the child: "single DIR" or "batch DIR" in the variable. It
// writes DIR/a (and for a batch DIR/sub/b too) and leaves the error's text
// in DIR/../result.
TEST(AtomicFileChild, Write) {
  const char* arg = std::getenv(kChildVar);
  if (arg == nullptr) GTEST_SKIP() << "runs only in a child process";
  const std::string text = arg;
  const std::string dir = text.substr(text.find(' ') + 1);
  Error e = text.starts_with("single ")
                ? WriteFileAtomic("test: ", dir + "/a", "new a", 0640)
                : WriteFilesAtomic("test: ", {{dir + "/a", "new a", 0640}, {dir + "/sub/b", "new b", 0600}});
  std::ofstream(std::filesystem::path(dir).parent_path() / "result") << e.message();
}

class DirectoryFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/d";
    std::filesystem::create_directories(dir_ + "/sub");
    std::ofstream(dir_ + "/a") << "old a";
  }

  // Runs the child with every fsync of the directory dir_ itself (not of
  // the files in it, nor of sub) failing with errnoName. Returns the
  // child's error text.
  std::string writeWithFailingFlush(const std::string& kind, const std::string& errnoName) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    ProcessOptions opts;
    opts.env.emplace();
    // LeakSanitizer cannot work under strace and would fail the child.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      if (var.starts_with("ASAN_OPTIONS=")) {
        asan = var + ":detect_leaks=0";
      } else {
        opts.env->push_back(var);
      }
    }
    opts.env->push_back(asan);
    opts.env->push_back(std::string(kChildVar) + "=" + kind + " " + dir_);
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
    RunOutput r = RunProcess(ctx.ctx(), "strace",
                             {"-qq", "-o", "/dev/null", "-P", dir_, "-e", "trace=fsync", "-e",
                              "inject=fsync:error=" + errnoName, self, "--gtest_filter=AtomicFileChild.Write"},
                             opts);
    ctx.cancel();
    EXPECT_EQ(r.error.message(), "") << r.out << r.err;
    return slurp(root_ + "/result");
  }

  // The names in dir_ and sub that mark an unfinished write.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  orvane::testing::TempDir tmp_;
  std::string root_;
  std::string dir_;
};

// The files are in place and what readers see; the error says exactly
// that, so that a command failing on it does not read as if nothing was
// written. A file system that cannot flush a directory at all (EINVAL) is
// no failure.
TEST_F(DirectoryFlush, AFailureAfterTheRenamesSaysTheFilesAreInPlace) {
  ASSERT_TRUE(LookPath("strace").ok()) << "strace is installed by scripts/install-deps.sh";
  struct Case {
    const char* kind;
    const char* errnoName;
    std::string want;  // the error's text, DIR for the directory
  } cases[] = {
      {"single", "EIO", "test: DIR/a is in place, but syncing its directory failed: sync DIR: input/output error"},
      {"batch", "EIO",
       "test: the files are in place, but syncing the directory of DIR/a failed: sync DIR: input/output error"},
      {"single", "EINVAL", ""},
      {"batch", "EINVAL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.errnoName);
    std::ofstream(dir_ + "/a") << "old a";
    std::string want = c.want;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir_);
    EXPECT_EQ(writeWithFailingFlush(c.kind, c.errnoName), want);
    EXPECT_EQ(slurp(dir_ + "/a"), "new a");
    if (std::string(c.kind) == "batch") {
      EXPECT_EQ(slurp(dir_ + "/sub/b"), "new b");
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvane::base
