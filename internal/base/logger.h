// The node agent's text logger: one record per line,
//   time=2025-03-01T10:00:00.123Z level=INFO msg="..." key=value ...
// with Go's slog text quoting rules. Safe for concurrent use.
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

#include "internal/base/error.h"

namespace orvane::base {

enum class LogLevel { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct LogAttr {
  using Value = std::variant<std::string, int64_t, bool, std::chrono::nanoseconds>;
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, long long v) : key(std::move(k)), value(int64_t{v}) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(v) {}
  std::string key;
  Value value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes to standard error (fd 2), minimum level INFO.
  Logger();
  // Writes each whole line to sink; now supplies the time (for tests).
  Logger(Sink sink, Now now = nullptr, LogLevel min = LogLevel::Info);

  void info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const;

  // The line a record becomes, without writing it (exposed for tests).
  static std::string FormatRecord(std::chrono::system_clock::time_point t, LogLevel level,
                                  std::string_view msg, const std::vector<LogAttr>& attrs);

 private:
  Sink sink_;
  Now now_;
  LogLevel min_;
  mutable std::mutex mu_;
};

// Whether slog's text handler writes s in quotes.
bool LogNeedsQuoting(std::string_view s);

}  // namespace orvane::base
