/*
 * Checks the logger from the quoting rule for one value up to lines written by eight threads at
 * once. The formatting tests pass a fixed instant to static functions and compare exact text, so
 * they depend on TZ, which ScopedTZ pins for the length of a scope. The logger objects take a sink
 * and, in some tests, a clock, so lines land in a vector or string the test can inspect. For
 * concurrency, logFromThreads produces numbered records and joins its threads, and checkLines then
 * parses the collected text and accounts for each record.
 */
#include "internal/base/logger.h"
#include "internal/base/quote.h"

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // The old value is copied before setenv, because the pointer from getenv may dangle or change
  // once the variable is replaced. tzset is called because localtime_r need not reread TZ by
  // itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An unset TZ means the system's zone while an empty one means UTC, so the two cases are
  // restored differently. Scopes must nest, since each instance puts back what it found.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2025-03-01T10:00:00Z plus extra.
TimePoint at(std::chrono::nanoseconds extra = {}) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, as the
  // conversion would then not be implicit.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(1740823200) + extra));
}

TEST(LogNeedsQuoting, TableOfGoConventions) {
  struct Case {
    std::string in;
    bool quoted;
  };
  // The NUL case gives its length explicitly, since building a string from the bare literal would
  // stop at the NUL and test the empty string again.
  const Case cases[] = {
      {"", true},
      {"a b", true},
      {"a=b", true},
      {"a\"b", true},
      {"tab\tx", true},
      {"\n", true},
      {std::string("\x00", 1), true},
      {"\x1f", true},
      {"\u00a0", true},   // non-ASCII white space
      {"\u0085", true},
      {"\u3000", true},
      {"\u2028", true},
      {"\xff", true},     // invalid UTF-8
      {"a\xe2\x82", true},
      {"\ufffd", true},   // U+FFFD itself
      {"\u200b", true},   // non-printable format character
      {"\ufeff", true},
      {"\ue000", true},   // private use
      {"a\\b", false},    // backslash stays bare
      {"\x7f", false},    // so does DEL
      {"\u00e9", false},
      {"\u65e5\u672c", false},
      {"<>&',#[{:/", false},
      {"/usr/local/bin/guest-login.sh", false},
      {"<nil>", false},
      {"x", false},
  };
  // The input is printed through Quote so that a failing control character or invalid byte can be
  // read in the test output.
  for (const Case& c : cases) EXPECT_EQ(LogNeedsQuoting(c.in), c.quoted) << Quote(c.in);
}

TEST(Logger, ValuesAsWritten) {
  ScopedTZ tz("UTC0");
  // Formats a record with one attribute and returns only the attribute's text. The fixed prefix
  // and the final newline are checked and cut off, so a line ending in "msg=m k=v\n" gives "k=v".
  // A lambda that returns a value can use EXPECT but not ASSERT, which needs a void return.
  auto line = [](LogAttr a) {
    std::string l = Logger::FormatRecord(at(), LogLevel::Info, "m", {a});
    const std::string prefix = "time=2025-03-01T10:00:00.000Z level=INFO msg=m ";
    EXPECT_EQ(l.substr(0, prefix.size()), prefix);
    EXPECT_EQ(l.back(), '\n');
    return l.substr(prefix.size(), l.size() - prefix.size() - 1);
  };
  EXPECT_EQ(line({"k", ""}), "k=\"\"");
  EXPECT_EQ(line({"k", "a b"}), "k=\"a b\"");
  EXPECT_EQ(line({"k", "a=b"}), "k=\"a=b\"");
  EXPECT_EQ(line({"k", "a\"b"}), "k=\"a\\\"b\"");
  EXPECT_EQ(line({"k", "\u00e9"}), "k=\u00e9");
  EXPECT_EQ(line({"k", "a\\b"}), "k=a\\b");
  EXPECT_EQ(line({"k", "tab\tx"}), "k=\"tab\\tx\"");
  EXPECT_EQ(line({"k", "\u00a0"}), "k=\"\\u00a0\"");
  EXPECT_EQ(line({"k", "\xff"}), "k=\"\\xff\"");
  // U+FFFD forces the quotes but is printable, so it stands unescaped inside them, unlike U+00A0
  // above.
  EXPECT_EQ(line({"k", "\ufffd"}), "k=\"\ufffd\"");
  EXPECT_EQ(line({"k", std::string_view("sv")}), "k=sv");
  EXPECT_EQ(line({"k", std::string("s")}), "k=s");
  EXPECT_EQ(line({"k", 1}), "k=1");
  EXPECT_EQ(line({"k", -5L}), "k=-5");
  EXPECT_EQ(line({"k", 1048576LL}), "k=1048576");
  EXPECT_EQ(line({"k", size_t{7}}), "k=7");
  // This is the largest 64-bit unsigned value; passing through a signed type would print it as -1.
  EXPECT_EQ(line({"k", 18446744073709551615ULL}), "k=18446744073709551615");
  EXPECT_EQ(line({"k", true}), "k=true");
  EXPECT_EQ(line({"k", false}), "k=false");
  // Durations use Go's notation, with larger units split off and fractions kept: 90 seconds is
  // 1m30s and 1500 milliseconds is 1.5s.
  EXPECT_EQ(line({"after", seconds(30)}), "after=30s");
  EXPECT_EQ(line({"d", seconds(90)}), "d=1m30s");
  EXPECT_EQ(line({"d", -seconds(90)}), "d=-1m30s");
  EXPECT_EQ(line({"d", milliseconds(1500)}), "d=1.5s");
  // An Error that holds nothing prints as <nil> without quotes, since angle brackets don't call
  // for quoting. A real message follows the string rule, so its spaces bring quotes.
  EXPECT_EQ(line({"err", Error()}), "err=<nil>");
  EXPECT_EQ(line({"err", Error::New("exit status 1")}), "err=\"exit status 1\"");
  // Keys follow the same rule.
  EXPECT_EQ(line({"a b", 1}), "\"a b\"=1");
  EXPECT_EQ(line({"", 1}), "\"\"=1");
}

TEST(Logger, ExampleLines) {
  ScopedTZ tz("UTC0");
  const TimePoint t = at(milliseconds(123));
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Info, "waiting for the guest login helper",
                                 {{"path", "/usr/local/bin/guest-login.sh"}, {"attempt", 1}, {"of", 60}}),
            "time=2025-03-01T10:00:00.123Z level=INFO msg=\"waiting for the guest login helper\" "
            "path=/usr/local/bin/guest-login.sh attempt=1 of=60\n");
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Warn, "the link child exited; restarting it",
                                 {{"link", "openbao"}, {"err", ""}, {"after", seconds(30)}}),
            "time=2025-03-01T10:00:00.123Z level=WARN msg=\"the link child exited; restarting it\" "
            "link=openbao err=\"\" after=30s\n");
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Info, "installed the node units", {{"root", ""}}),
            "time=2025-03-01T10:00:00.123Z level=INFO msg=\"installed the node units\" root=\"\"\n");
  // The equals sign inside the message forces quotes here, whereas the one between a key and its
  // value is written by the formatter and stays bare.
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Info, "NetworkReady=true", {}),
            "time=2025-03-01T10:00:00.123Z level=INFO msg=\"NetworkReady=true\"\n");
  EXPECT_EQ(
      Logger::FormatRecord(
          t, LogLevel::Info, "the node network is not ready",
          {{"NetworkReady", false},
           {"reason", "NetworkPluginNotReady Network plugin returns error: cni plugin not initialized"},
           {"lastCNILoadStatus", "<nil>"},
           {"confDir", "/etc/cni/net.d"},
           {"confDirHolds", ""},
           {"binDirs", "/opt/cni/bin"},
           {"binDirsHold", "/opt/cni/bin=bridge host-local"},
           {"attempt", 1},
           {"of", 6}}),
      "time=2025-03-01T10:00:00.123Z level=INFO msg=\"the node network is not ready\" NetworkReady=false "
      "reason=\"NetworkPluginNotReady Network plugin returns error: cni plugin not initialized\" "
      "lastCNILoadStatus=<nil> confDir=/etc/cni/net.d confDirHolds=\"\" binDirs=/opt/cni/bin "
      "binDirsHold=\"/opt/cni/bin=bridge host-local\" attempt=1 of=6\n");
  EXPECT_EQ(Logger::FormatRecord(t, LogLevel::Error, "x", {}),
            "time=2025-03-01T10:00:00.123Z level=ERROR msg=x\n");
}

TEST(Logger, LevelText) {
  EXPECT_EQ(LogLevelText(LogLevel::Debug), "DEBUG");
  EXPECT_EQ(LogLevelText(LogLevel::Info), "INFO");
  EXPECT_EQ(LogLevelText(LogLevel::Warn), "WARN");
  EXPECT_EQ(LogLevelText(LogLevel::Error), "ERROR");
  // Levels between the named ones print as the nearest lower name plus the distance. The named
  // values are four apart with Info at 0, so 2 is INFO+2 and 12 is ERROR+4; below Debug, at -4,
  // the distance is negative, so -8 is DEBUG-4.
  EXPECT_EQ(LogLevelText(static_cast<LogLevel>(2)), "INFO+2");
  EXPECT_EQ(LogLevelText(static_cast<LogLevel>(-8)), "DEBUG-4");
  EXPECT_EQ(LogLevelText(static_cast<LogLevel>(12)), "ERROR+4");
}

TEST(Logger, TimeInUTC) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(FormatLogTime(at(milliseconds(123))), "2025-03-01T10:00:00.123Z");
  // Truncated, not rounded.
  EXPECT_EQ(FormatLogTime(at(std::chrono::microseconds(999999))), "2025-03-01T10:00:00.999Z");
  EXPECT_EQ(FormatLogTime(at(std::chrono::microseconds(5999))), "2025-03-01T10:00:00.005Z");
  EXPECT_EQ(FormatLogTime(at()), "2025-03-01T10:00:00.000Z");
  // Before 1970 the milliseconds still count up from the second.
  EXPECT_EQ(FormatLogTime(TimePoint(-milliseconds(1))), "1969-12-31T23:59:59.999Z");
}

TEST(Logger, TimeWithZoneOffset) {
  {
    ScopedTZ tz("CET-1");  // POSIX form: one hour east of UTC
    // The instant is 09:00:00.005999 UTC, which one hour east reads 10:00:00.005. POSIX zone
    // strings count hours west as positive, hence the minus sign in TZ for a plus sign in the
    // output.
    EXPECT_EQ(FormatLogTime(at(std::chrono::microseconds(5999)) - std::chrono::hours(1)),
              "2025-03-01T10:00:00.005+01:00");
  }
  {
    ScopedTZ tz("XYZ5:30");  // five and a half hours west of UTC
    // 330 minutes put the instant at 15:30 UTC, which is 10:00 local time. The half hour shows
    // that offset minutes are written too.
    EXPECT_EQ(FormatLogTime(at() + std::chrono::minutes(330)), "2025-03-01T10:00:00.000-05:30");
  }
  {
    ScopedTZ tz("GMT0BST,M3.5.0/1,M10.5.0");  // zero offset in winter: Z, as Go writes it
    // 1 March comes before the last Sunday of March, when this rule starts summer time, so the
    // offset is still zero.
    EXPECT_EQ(FormatLogTime(at()), "2025-03-01T10:00:00.000Z");
    // Summer time (2025-07-01T10:00:00Z).
    EXPECT_EQ(FormatLogTime(TimePoint(seconds(1751364000))), "2025-07-01T11:00:00.000+01:00");
  }
  // Through a logger with a fixed clock.
  ScopedTZ tz("CET-1");
  std::vector<std::string> lines;
  // The sink stores an owned string because it receives only a view of the line. The clock returns
  // 10:00:00.007 UTC, which the zone above turns into 11:00.
  Logger log([&](std::string_view l) { lines.emplace_back(l); }, [] { return at(milliseconds(7)); });
  log.info("hello world", {{"n", 3}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time=2025-03-01T11:00:00.007+01:00 level=INFO msg=\"hello world\" n=3\n");
}

TEST(Logger, MinimumLevel) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  // Without a level argument the minimum is Info, so the Debug record is dropped and three lines
  // remain.
  Logger info(sink, [] { return at(); });
  info.log(LogLevel::Debug, "hidden", {});
  info.info("a");
  info.warn("b");
  info.error("c");
  EXPECT_EQ(lines.size(), 3u);
  // The three loggers share one vector, so the counts run on: this one adds a fourth line and the
  // Warn logger below adds none.
  Logger debug(sink, [] { return at(); }, LogLevel::Debug);
  debug.log(LogLevel::Debug, "shown", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(" level=DEBUG msg=shown k=v\n"), std::string::npos);
  Logger warn(sink, [] { return at(); }, LogLevel::Warn);
  warn.info("hidden");
  EXPECT_EQ(lines.size(), 4u);
}

// Eight threads with 400 records each give 3200 lines. Payload lengths run from 200 to 800
// characters and the letter from 'a' to 'h', so text from another thread or a lost piece shows up.
constexpr int kThreads = 8;
constexpr int kPerThread = 400;

// A line the concurrency tests can check whole: thread t, record i, and a
// long text that would show any interleaving.
std::string payload(int t, int i) { return std::string(200 + (i % 7) * 100, static_cast<char>('a' + t)); }

// Verifies that the text holds each thread and record pair exactly once, on an unbroken line. A
// failed ASSERT leaves only this function, not the test that called it.
void checkLines(const std::string& all) {
  std::istringstream in(all);
  std::string line;
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread));
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line.substr(0, 80);
    const size_t p = line.find(" msg=\"concurrent record\" thread=");
    ASSERT_NE(p, std::string::npos) << line.substr(0, 80);
    int t = -1, i = -1;
    char payload_key[8] = {};
    // The scan starts at the message, past the varying time. The width of 7 fits the word payload
    // and leaves the eighth byte of the buffer for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str() + p, " msg=\"concurrent record\" thread=%d i=%d %7[a-z]=", &t, &i,
                          payload_key),
              3)
        << line.substr(p, 80);
    // Must come before the indexing of seen below, as torn digits could give any number.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kPerThread);
    const std::string want = " payload=" + payload(t, i);
    ASSERT_EQ(line.substr(line.size() - want.size()), want);
    EXPECT_FALSE(seen[t][i]);
    seen[t][i] = true;
  }
  // With duplicates ruled out by seen, a full count also proves that no record was lost.
  EXPECT_EQ(count, kThreads * kPerThread);
}

// Joins the threads before returning, so callers can read what the sink collected without a lock.
// The thread number is captured by value because the loop goes on changing it.
void logFromThreads(const Logger& log) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.info("concurrent record", {{"thread", t}, {"i", i}, {"payload", payload(t, i)}});
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Logger, ConcurrentWritersToSinkNeverInterleave) {
  // The sink appends piecewise, with no lock of its own: only the logger's
  // lock keeps lines whole.
  std::string all;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  Logger log([&](std::string_view l) {
    // fetch_add returns the count before the addition, so a nonzero result means another thread is
    // already in the sink. Appending one character at a time keeps that window wide.
    if (inside.fetch_add(1) != 0) overlap = true;
    for (char c : l) all.push_back(c);
    inside.fetch_sub(1);
  });
  logFromThreads(log);
  EXPECT_FALSE(overlap.load());
  checkLines(all);
}

TEST(Logger, ConcurrentWritersToStandardErrorNeverInterleave) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/orvane-logger-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Text still buffered for stderr is pushed out first, or it could end up in the test file.
  fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  {
    Logger log;  // the default sink: fd 2
    logFromThreads(log);
  }
  // Standard error is restored before the checks so that their failure messages are visible again.
  dup2(saved, 2);
  close(saved);
  std::string all;
  char buf[65536];
  // Descriptors made by dup2 share one file offset, and the logger's writes have moved it to the
  // end; without the rewind the read would return nothing.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  checkLines(all);
}

}  // namespace
}  // namespace orvane::base
