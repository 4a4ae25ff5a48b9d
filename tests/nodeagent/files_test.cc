/*
 * Checks the node agent's file helpers, its child process runner and its small text and value
 * helpers against real files, processes and contexts. The fixture hands each test a scratch
 * directory and readers built on plain library calls, so results are not judged through the code
 * under test. Tests of failures compare message text, which makes the wording and the order of its
 * parts a contract. Those for writeAtomic also list the directory afterwards, because a leftover
 * temporary file would not show in the target's content.
 */
#include "internal/nodeagent/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "tests/support/temp_dir.h"

namespace orvane::nodeagent {
namespace {

using namespace std::chrono_literals;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  // A file that cannot be opened reads as "", the same as an empty one; the concurrent writers
  // test relies on this before the first write lands.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  // When stat fails, the zeroed struct makes the result 0 after the failure is recorded.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // readdir promises no order, so whole-list comparisons here expect a single name. A directory
  // that cannot be opened gives an empty list.
  static std::vector<std::string> entries(const std::string& d) {
    std::vector<std::string> out;
    if (DIR* dp = ::opendir(d.c_str())) {
      while (dirent* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(dp);
    }
    return out;
  }
  orvane::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(Files, WriteAtomicCreatesReplacesAndSetsExactModes) {
  ::umask(077);
  // Under the umask of 077 a plain open with 0644 would leave 0600, so the mode check below shows
  // that the requested bits are set regardless. The parents a and b do not exist yet and must be
  // made on the way.
  const std::string target = dir_ + "/a/b/token";
  ASSERT_FALSE(writeAtomic(target, "secret", 0644));
  EXPECT_EQ(slurp(target), "secret");
  EXPECT_EQ(modeOf(target), 0644u);  // no umask applied
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0700u);
  // The second write replaces a longer file with no bytes and a narrower mode, so neither the old
  // content nor the old mode may carry over.
  ASSERT_FALSE(writeAtomic(target, "", 0600));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(entries(dir_ + "/a/b"), std::vector<std::string>{"token"});
}

TEST_F(Files, WriteAtomicFailuresLeaveNothingBehind) {
  if (::geteuid() == 0) {
    // Root ignores directory permissions; use a directory the kernel
    // refuses writes to for everyone instead.
    EXPECT_TRUE(writeAtomic("/proc/self/orvane-token", "x", 0600)
                    .message()
                    .rfind("nodeagent: creating a temporary file beside /proc/self/orvane-token: open "
                           "/proc/self/.orvane-token.tmp-",
                           0) == 0);
  } else {
    const std::string ro = dir_ + "/ro";
    ASSERT_EQ(::mkdir(ro.c_str(), 0700), 0);
    std::ofstream(ro + "/token") << "old";
    // Mode 0500 still lets the directory be listed and searched but refuses new entries. The file
    // token itself stays writable, so its surviving "old" shows that the target is not written in
    // place when the temporary file cannot be made.
    ASSERT_EQ(::chmod(ro.c_str(), 0500), 0);
    base::Error e = writeAtomic(ro + "/token", "new", 0600);
    // Only the text up to ".tmp-" is matched, since the rest of the temporary name is not known
    // here.
    EXPECT_NE(e.message().find("nodeagent: creating a temporary file beside " + ro +
                               "/token: open " + ro + "/.token.tmp-"),
              std::string::npos)
        << e.message();
    EXPECT_NE(e.message().find(": permission denied"), std::string::npos);
    EXPECT_EQ(slurp(ro + "/token"), "old");
    EXPECT_EQ(entries(ro), std::vector<std::string>{"token"});
  }
  // The directory cannot be made: a file stands where a parent should be.
  std::ofstream(dir_ + "/file") << "x";
  // The outer text names the whole parent that was wanted, the inner one the component where mkdir
  // stopped.
  EXPECT_EQ(writeAtomic(dir_ + "/file/sub/token", "x", 0600).message(),
            "nodeagent: creating " + dir_ + "/file/sub: mkdir " + dir_ +
                "/file: not a directory");
  // The rename fails (the target is a non-empty directory): the temporary
  // file is removed and the directory is untouched.
  ASSERT_EQ(::mkdir((dir_ + "/busy").c_str(), 0700), 0);
  std::ofstream(dir_ + "/busy/keep") << "x";
  // The rename comes after the temporary file has been written, so this failure, unlike the two
  // before, has something to clean up.
  base::Error e = writeAtomic(dir_ + "/busy", "data", 0600);
  EXPECT_EQ(e.message().rfind("nodeagent: renaming " + dir_ + "/busy into place: rename " + dir_ +
                                  "/.busy.tmp-",
                              0),
            0u)
      << e.message();
  std::vector<std::string> left = entries(dir_);
  for (const auto& n : left) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

// Each writer repeats one letter 4096 times, so a short read or a mix of two writers shows up as a
// wrong size or a second letter.
TEST_F(Files, ConcurrentWritersOfOnePathNeverTear) {
  const std::string target = dir_ + "/shared";
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; target can be taken by
    // reference since the threads are joined before it goes out of scope.
    ts.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(writeAtomic(target, body, 0644));
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::string got = slurp(target);
    // The file may not exist yet, which slurp reports as an empty string.
    if (got.empty()) continue;
    EXPECT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  }
  for (auto& t : ts) t.join();
  // The listing waits for the joins, as a writer still running could have its temporary file in
  // the directory.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared"});
}

TEST_F(Files, ReadEnvFile) {
  // A missing file counts as an empty environment, not as an error.
  auto missing = readEnvFile(dir_ + "/none.env");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // The first A wins, and B is skipped for want of an equals sign. C splits at its first equals
  // sign, leaving "=x". The space in "KEY " stays, as do quotes and the # text. One carriage
  // return is dropped per line, so E keeps one of its two and F loses its only one even without a
  // line feed.
  std::ofstream(dir_ + "/a.env", std::ios::binary)
      << "A=1\nA=2\nB\nC==x\nKEY =v\r\nD=\"q\" # no comments\nE=2\r\r\nF=3\r";
  auto env = readEnvFile(dir_ + "/a.env");
  ASSERT_TRUE(env.ok()) << env.error().message();
  EnvFile want = {{"A", "1"},      {"C", "=x"},   {"KEY ", "v"},
                  {"D", "\"q\" # no comments"}, {"E", "2\r"}, {"F", "3"}};
  EXPECT_EQ(*env, want);

  // 65535 bytes of content plus the line feed fit; one more byte does not.
  std::ofstream(dir_ + "/fits.env", std::ios::binary) << "K=" << std::string(65533, 'v') << "\nZ=1";
  // "K=" and 65533 letters make 65535 bytes, and Z shows that reading goes on after such a line.
  auto fits = readEnvFile(dir_ + "/fits.env");
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->at("Z"), "1");
  std::ofstream(dir_ + "/long.env", std::ios::binary) << "K=" << std::string(65534, 'v') << "\n";
  EXPECT_EQ(readEnvFile(dir_ + "/long.env").error().message(), "bufio.Scanner: token too long");
  // With no line feed at all, 65536 bytes of content are still too many.
  std::ofstream(dir_ + "/tail.env", std::ios::binary) << "K=" << std::string(65534, 'v');
  EXPECT_EQ(readEnvFile(dir_ + "/tail.env").error().message(), "bufio.Scanner: token too long");

  auto asDir = readEnvFile(dir_);
  EXPECT_FALSE(asDir.ok());
}

TEST_F(Files, FilePredicates) {
  std::ofstream(dir_ + "/empty");
  std::ofstream(dir_ + "/full") << "x";
  std::ofstream(dir_ + "/tool") << "#!/bin/sh\n";
  ::chmod((dir_ + "/tool").c_str(), 0700);
  ::chmod((dir_ + "/full").c_str(), 0644);
  ::symlink((dir_ + "/full").c_str(), (dir_ + "/link").c_str());
  EXPECT_TRUE(fileNonEmpty(dir_ + "/full"));
  EXPECT_TRUE(fileNonEmpty(dir_ + "/link"));
  EXPECT_FALSE(fileNonEmpty(dir_ + "/empty"));
  // A directory is refused whatever size stat gives for it, and below its search bits do not make
  // it executable.
  EXPECT_FALSE(fileNonEmpty(dir_));
  EXPECT_FALSE(fileNonEmpty(dir_ + "/none"));
  EXPECT_TRUE(executable(dir_ + "/tool"));
  EXPECT_FALSE(executable(dir_ + "/full"));
  EXPECT_FALSE(executable(dir_));

  ASSERT_FALSE(ensureDir(dir_ + "/x/y", 0750));
  EXPECT_EQ(modeOf(dir_ + "/x/y"), 0750u);
  ::chmod((dir_ + "/x/y").c_str(), 0777);
  // An existing directory is brought to the requested mode, not left as found.
  ASSERT_FALSE(ensureDir(dir_ + "/x/y", 0700));
  EXPECT_EQ(modeOf(dir_ + "/x/y"), 0700u);
}

TEST_F(Files, RunReportsTheChildsComplaintOrTheCause) {
  // Output on stderr alone is no failure, and it is kept out of the captured stdout.
  auto ok = run(base::Context::Background(), "/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.out, "out\n");

  // The complaint is stderr with its surrounding line feeds trimmed, while stdout is kept even
  // though the child failed.
  auto boom = run(base::Context::Background(), "/bin/sh", {"-c", "echo partial; printf '\\nboom\\n\\n' >&2; exit 1"});
  EXPECT_EQ(boom.err.message(), "nodeagent: /bin/sh -c echo partial; printf '\\nboom\\n\\n' >&2; exit 1: boom");
  EXPECT_EQ(boom.out, "partial\n");
  EXPECT_EQ(boom.err.cause(), base::Error());  // the complaint replaces the cause

  // With nothing on stderr the exit status is reported and stays available as the cause. The empty
  // argument list leaves a space before the colon.
  auto silent = run(base::Context::Background(), "false", {});
  EXPECT_EQ(silent.err.message(), "nodeagent: false : exit status 1");
  EXPECT_TRUE(silent.err.cause());

  auto missing = run(base::Context::Background(), "orvane-no-such-tool", {"a", "b"});
  EXPECT_EQ(missing.err.message(),
            "nodeagent: orvane-no-such-tool a b: exec: \"orvane-no-such-tool\": executable file "
            "not found in $PATH");

  // The deadline must kill the child: sleep would run for 30 seconds, and the 5 second bound
  // leaves room for a slow machine. The message gives the signal, not the deadline.
  auto ctx = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = base::Clock::now();
  auto killed = run(ctx.ctx(), "sleep", {"30"});
  EXPECT_LT(base::Clock::now() - start, 5s);
  EXPECT_EQ(killed.err.message(), "nodeagent: sleep 30: signal: killed");
  ctx.cancel();
}

TEST(Helpers, SleepValuesAndText) {
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  EXPECT_EQ(sleep(ctx.ctx(), 1h).message(), "context canceled");
  // A zero duration succeeds even on a canceled context, whereas the hour above ends at once with
  // its error.
  EXPECT_FALSE(sleep(ctx.ctx(), 0s));
  EXPECT_FALSE(sleep(base::Context::Background(), 1ms));

  const JSONObject obj = *base::json::DecodeUntypedObject(*base::json::Parse(
      R"({"port": 6443, "half": 2.5, "big": 1e21, "huge": 12345678901234567890,
          "s": "x", "e": "", "t": true, "n": null, "o": {}, "a": []})"));
  struct Case {
    const char* key;
    std::string text;
    bool ok;
  };
  // Numbers come out as whole decimal digits: 2.5 gives 2, and 1e21 is written without an
  // exponent. The huge value shows double precision, where neighbors are 2048 apart at that size,
  // so ...7890 becomes ...7168. An empty string counts as no value, like an absent key.
  for (const Case& c : std::vector<Case>{{"port", "6443", true},
                                         {"half", "2", true},
                                         {"big", "1000000000000000000000", true},
                                         {"huge", "12345678901234567168", true},
                                         {"s", "x", true},
                                         {"e", "", false},
                                         {"t", "", false},
                                         {"n", "", false},
                                         {"o", "", false},
                                         {"a", "", false},
                                         {"absent", "", false}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(firstValue(obj, c.key), std::make_pair(c.text, c.ok));
  }
  // White space goes from inside the text as well as from its ends, but the no-break space in the
  // next check is kept.
  EXPECT_EQ(stripSpace(" to\tk\ren\n \v\f"), "token");
  EXPECT_EQ(stripSpace("a\u00a0b"), "a\u00a0b");
  EXPECT_EQ(errString(base::Error()), "");
  EXPECT_EQ(errString(base::Error::New("x")), "x");
}

}  // namespace
}  // namespace orvane::nodeagent
