// The slog-style text logger: see logger.h.
#include "internal/base/logger.h"

#include "internal/base/duration.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/unicode.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

namespace orvane::base {

namespace {

// Zeros fill up to width, and longer numbers keep all their digits: 5 at width 3 gives "005",
// 12345 at width 4 stays whole. Expects v not to be negative, as the zeros would go before its
// sign.
void AppendPadded(std::string* out, long v, int width) {
  char buf[24];
  // A 64-bit long needs at most 20 characters, so the buffer is large enough and ec needs no
  // check.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(p - buf); n < width; ++n) out->push_back('0');
  out->append(buf, p);
}

// slog's appendString: bare, or %q when quoting is needed.
void AppendText(std::string* out, std::string_view s) {
  if (LogNeedsQuoting(s)) {
    *out += Quote(s);
  } else {
    out->append(s);
  }
}

// The key passes the same quoting check as a text value, so a space or "=" in it cannot blur where
// the key ends.
void AppendAttr(std::string* out, const LogAttr& a) {
  out->push_back(' ');
  AppendText(out, a.key);
  out->push_back('=');
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    AppendText(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
    *out += std::to_string(*i);
  } else if (const auto* b = std::get_if<bool>(&a.value)) {
    *out += *b ? "true" : "false";
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&a.value)) {
    *out += FormatDuration(*d);
  }
}

std::string Format(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                   const LogAttr* begin, const LogAttr* end) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += FormatLogTime(t);
  line += " level=";
  AppendText(&line, LogLevelText(level));
  line += " msg=";
  // A newline in msg is below 0x20 and forces quoting, so the record stays on one line.
  AppendText(&line, msg);
  for (const LogAttr* a = begin; a != end; ++a) AppendAttr(&line, *a);
  line.push_back('\n');
  return line;
}

}  // namespace

bool LogNeedsQuoting(std::string_view s) {
  // Without quotes an empty value would leave nothing after the "=".
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // JSON's safe set minus space and "=", with backslash allowed.
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(s.substr(i), &r);
    // The kRuneError test catches malformed bytes and also a correctly encoded U+FFFD.
    if (r == kRuneError || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += static_cast<size_t>(n);
  }
  return false;
}

std::string LogLevelText(LogLevel level) {
  const int l = static_cast<int>(level);
  auto str = [](const char* base, int delta) {
    std::string s = base;
    if (delta != 0) {
      s.push_back(delta > 0 ? '+' : '-');
      s += std::to_string(delta > 0 ? delta : -delta);
    }
    return s;
  };
  // Each name covers the levels from its own number up to the next, and DEBUG takes everything
  // below 0. So -6 gives DEBUG-2, -1 gives DEBUG+3, 2 gives INFO+2 and 9 gives ERROR+1.
  if (l < 0) return str("DEBUG", l + 4);
  if (l < 4) return str("INFO", l);
  if (l < 8) return str("WARN", l - 4);
  return str("ERROR", l - 8);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps the remainder between 0 and 999 ms before 1970 too: -0.25 s becomes second -1 plus
  // 750 ms, where truncation would give a negative fraction.
  const auto secs = floor<seconds>(t);
  const long millis = static_cast<long>(duration_cast<milliseconds>(t - secs).count());
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  std::string out;
  if (localtime_r(&tt, &tm) == nullptr) {
    // Out of the C library's range: fall back to UTC text.
    return FormatRFC3339(time_point_cast<nanoseconds>(t));
  }
  out.reserve(32);
  AppendPadded(&out, static_cast<long>(tm.tm_year) + 1900, 4);
  out.push_back('-');
  AppendPadded(&out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendPadded(&out, tm.tm_mday, 2);
  out.push_back('T');
  AppendPadded(&out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(&out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(&out, tm.tm_sec, 2);
  out.push_back('.');
  AppendPadded(&out, millis, 3);
  // Go's Z07:00: minutes of offset, seconds dropped.
  long zone = tm.tm_gmtoff / 60;
  // An offset of less than a minute also ends up here, because the division above dropped its
  // seconds.
  if (zone == 0) {
    out.push_back('Z');
  } else {
    if (zone < 0) {
      out.push_back('-');
      // The sign is written first so that / and % work on a positive number: -12600 s is -210
      // minutes, written as "-03:30".
      zone = -zone;
    } else {
      out.push_back('+');
    }
    AppendPadded(&out, zone / 60, 2);
    out.push_back(':');
    AppendPadded(&out, zone % 60, 2);
  }
  return out;
}

void Logger::WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      // The interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    // After a short write only the rest is sent, and another writer's output to fd 2 may fall in
    // between.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Logger::Logger() : Logger(nullptr) {}

// An empty std::function tests false and is replaced by its default, so emit can call both members
// without checking them.
Logger::Logger(Sink sink, WallClock now, LogLevel min)
    : sink_(sink ? std::move(sink) : Sink(&Logger::WriteStderr)),
      now_(now ? std::move(now) : WallClock(SystemNow)),
      min_(min) {}

void Logger::emit(LogLevel level, std::string_view msg, const LogAttr* begin,
                  const LogAttr* end) const {
  // Dropped records cost neither a clock read nor any formatting.
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  const std::string line = Format(now_(), level, msg, begin, end);
  // Only the sink call is locked. Time and text are made before it, so lines from concurrent
  // threads may arrive slightly out of time order. The mutex is not recursive, so a sink must not
  // log to this same logger.
  std::lock_guard<std::mutex> lock(mu_);
  sink_(line);
}

void Logger::info(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  emit(LogLevel::Info, msg, attrs.begin(), attrs.end());
}

void Logger::warn(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  emit(LogLevel::Warn, msg, attrs.begin(), attrs.end());
}

void Logger::error(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  emit(LogLevel::Error, msg, attrs.begin(), attrs.end());
}

void Logger::log(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  // With an empty vector both pointers are equal, and no attribute is read.
  emit(level, msg, attrs.data(), attrs.data() + attrs.size());
}

std::string Logger::FormatRecord(std::chrono::system_clock::time_point t, LogLevel level,
                                 std::string_view msg, const std::vector<LogAttr>& attrs) {
  return Format(t, level, msg, attrs.data(), attrs.data() + attrs.size());
}

}  // namespace orvane::base
