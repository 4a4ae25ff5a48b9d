// The node agent's text logger: one record per line,
//   time=2025-03-01T10:00:00.123Z level=INFO msg="..." key=value ...
// with Go's slog text quoting rules. Safe for concurrent
// use: each record reaches the sink as one whole line (ending in "\n") under
// the logger's lock, and the default sink writes it to fd 2 with one write(2).
//
//   Logger log;                                   // standard error, INFO and up
//   log.info("waiting for the guest login helper",
//            {{"path", path}, {"attempt", 1}, {"of", 60}});
//   log.warn("the link child exited; restarting it",
//            {{"link", "openbao"}, {"err", ""}, {"after", std::chrono::seconds(30)}});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvane::base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogAttr {
  // Text (quoted when needed), integer, boolean, duration (Go's Duration
  // text, never quoted).
  using Value = std::variant<std::string, int64_t, bool, std::chrono::nanoseconds>;
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  // Unsigned integers: decimal (a value above INT64_MAX is kept as its digits).
  LogAttr(std::string k, unsigned v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, unsigned long v) : key(std::move(k)), value(Unsigned(v)) {}
  LogAttr(std::string k, unsigned long long v) : key(std::move(k)), value(Unsigned(v)) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(v) {}
  // An error value: its message as text; no error is "<nil>" (Go's %v).
  LogAttr(std::string k, const Error& e) : key(std::move(k)), value(e.String()) {}
  std::string key;
  Value value;

 private:
  static Value Unsigned(unsigned long long v) {
    if (v <= static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<int64_t>(v));
    return Value(std::to_string(v));
  }
};

class Logger {
 public:
  // Receives each whole line, "\n" included.
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error (fd 2), minimum level INFO.
  Logger();
  // Writes each whole line to sink (standard error when empty); now supplies
  // the time (the system clock when empty; for tests).
  Logger(Sink sink, WallClock now = nullptr, LogLevel min = LogLevel::Info);

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;

  // The line a record becomes, with its final "\n", without writing it
  // (exposed for tests). The time is shown in the local zone (TZ).
  static std::string FormatRecord(std::chrono::system_clock::time_point t, LogLevel level,
                                  std::string_view msg, const std::vector<LogAttr>& attrs);

  // The standard error sink: the whole line with one write(2) to fd 2
  // (repeated only for what a short write left over).
  static void WriteStderr(std::string_view line);

 private:
  void emit(LogLevel level, std::string_view msg, const LogAttr* begin, const LogAttr* end) const;

  Sink sink_;
  WallClock now_;
  LogLevel min_;
  mutable std::mutex mu_;
};

// Whether slog's text handler writes s in quotes: s is empty, or has a space,
// "=", '"' or a byte below 0x20, or a non-ASCII character that is invalid
// UTF-8, U+FFFD, white space or not printable. Backslash and DEL do not count.
bool LogNeedsQuoting(std::string_view s);

// slog's text for a level: INFO, WARN, ERROR, DEBUG, and e.g. INFO+2 between.
std::string LogLevelText(LogLevel level);

// Local time truncated to milliseconds with the zone offset, as slog writes
// it: 2025-03-01T10:00:00.123Z, 2025-03-01T10:00:00.005+01:00.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace orvane::base
