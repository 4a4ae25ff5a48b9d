// The join secrets go to disk as one batch: each file whole or not at all,
// renamed in order, and no temporary file left behind whatever fails, nor
// one that an earlier, killed batch left.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/process.h"
#include "internal/nodeagent/files.h"
#include "tests/support/temp_dir.h"

extern char** environ;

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

// A writer at work holds a lock on its temporary file; one killed holds
// none any more. Only the second kind is a leftover.
TEST(WriteAtomicFiles, KeepsTheTemporaryFileOfAWriterAtWork) {
  TempDir dir;
  writeFile(dir / "a/.one.tmp-4242", "a writer at work");
  writeFile(dir / "a/.one.tmp-7", "half a secret");
  const int held = ::open((dir / "a/.one.tmp-4242").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(writeAtomicFiles({{dir / "a/one", "one", 0600}}).message(), "");
  EXPECT_EQ(readFile(dir / "a/one"), "one");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{dir / "a/.one.tmp-4242"});
  ::close(held);
}

// The join's seven files in dir, as writer `who` writes them: each file's
// content names the writer, so a torn or mixed file shows.
std::vector<FileWrite> joinFiles(const std::string& dir, const std::string& who) {
  std::vector<FileWrite> out;
  for (const char* name : {"node/server-ca", "node/token", "node/password", "k3s/password",
                           "node/apiserver.env", "node/meshd.env", "node/done"}) {
    out.push_back({dir + "/" + name, std::string(name) + " by " + who, 0600});
  }
  return out;
}

constexpr const char* kWriterVar = "ORVANE_WRITE_BATCH_WRITER";
constexpr int kRounds = 300;

// The body of one writer process that TwoWritersOfTheSameFilesNeverFail
// starts: "DIR WHO" in the variable.
TEST(WriteAtomicFilesWriter, Rounds) {
  const char* arg = std::getenv(kWriterVar);
  if (arg == nullptr) GTEST_SKIP() << "runs only in a child process";
  const std::string text = arg;
  const std::string dir = text.substr(0, text.find(' '));
  const std::string who = text.substr(text.find(' ') + 1);
  const std::vector<FileWrite> files = joinFiles(dir, who);
  for (int round = 0; round < kRounds; ++round) {
    const base::Error e = writeAtomicFiles(files);
    ASSERT_EQ(e.message(), "") << "round " << round;
  }
}

// Two joins at once (a restart that overlaps a run by hand, say): each
// removes what a killed batch left, but never the other's temporary file
// while the other is writing it.
TEST(WriteAtomicFiles, TwoWritersOfTheSameFilesNeverFail) {
  TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  std::vector<std::unique_ptr<base::Process>> writers;
  for (const char* who : {"one", "two"}) {
    base::ProcessOptions opts;
    opts.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) opts.env->push_back(*e);
    opts.env->push_back(std::string(kWriterVar) + "=" + dir.path() + " " + who);
    auto started = base::Process::Start(ctx.ctx(), self, {"--gtest_filter=WriteAtomicFilesWriter.Rounds"}, opts);
    ASSERT_TRUE(started.ok()) << started.error().message();
    writers.push_back(std::move(*started));
  }
  for (auto& w : writers) {
    const base::Error e = w->wait();
    EXPECT_EQ(e.message(), "") << w->stdoutText() << w->stderrText();
  }
  ctx.cancel();
  const std::vector<FileWrite> one = joinFiles(dir.path(), "one");
  const std::vector<FileWrite> two = joinFiles(dir.path(), "two");
  for (size_t i = 0; i < one.size(); ++i) {
    const std::string got = readFile(one[i].path);
    EXPECT_TRUE(got == one[i].data || got == two[i].data) << one[i].path << ": " << got;
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::nodeagent
