// Writing JSON with Go's escapes: see json_encode.h.
#include "internal/base/json_encode.h"

#include "internal/base/rfc3339.h"
#include "internal/base/unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvane::base::json {

// Writes JSON text by appending to a string: escaped strings, numbers, times and whole value
// trees. Compact, AppendCompact and CompactSorted share one writer, WriteCompact, which passes
// keys and strings through AppendString. Indent and EscapeHTMLLikeGo work instead on text that is
// already JSON; they scan bytes without parsing, so they rely on well-formed compact input.
std::string EscapeHTMLLikeGo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 bytes of U+2028 and U+2029, so the last byte picks the
      // escape.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool in_string = false;
  // A line break waits for the first element, so that "{}" and "[]" stay
  // on one line as Go writes them.
  bool need_break = false;
  auto newline = [&] {
    out.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // The byte after a backslash is copied along with it, so an escaped quote doesn't end the
      // string and a doubled backslash doesn't hide the closing quote.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The level opens only when a first element shows up. In [[1]] the second bracket breaks the
    // line for the first one, then sets need_break again for its own content.
    if (need_break && c != '}' && c != ']') {
      need_break = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        need_break = true;
        break;
      case '}':
      case ']':
        if (need_break) {
          need_break = false;  // empty: stays "{}" / "[]"
        } else {
          // Undoes the raise made by this container's first element, before the break, so that the
          // closer lines up with its opener. This needs balanced brackets.
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string EncodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

namespace {

// The bytes a string carries as they are: printable ASCII but the quote,
// the backslash and the three that Go escapes for HTML. (Bytes from 0x80
// on are looked at as UTF-8.)
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  if (i == n) {  // most strings: written as they are, in one step
    const size_t at = out.size();
    out.resize(at + n + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (n > 0) std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    return;
  }
  out.reserve(out.size() + n + 8);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet written
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (kPlain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(u, sizeof u);
        }
      }
      run = ++i;
      continue;
    }
    char32_t r;
    const int len = DecodeRune(s.substr(i), &r);
    if (r == kRuneError && len == 1) {
      flush();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(len);
      run = i;
      continue;
    }
    i += static_cast<size_t>(len);
  }
  flush();
  out.push_back('"');
}

namespace {

// std::stable_sort, without its buffer for the few members most objects
// have: an insertion sort there.
template <class Less>
void SortStable(std::vector<size_t>& v, Less less) {
  if (v.size() > 32) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    const size_t x = v[i];
    size_t j = i;
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Writes root compactly; with sorted, each object's members in key order,
// the last of equal keys only. The open arrays and objects are kept with
// the index of their next child, as a value may nest deeper than the stack
// allows.
void WriteCompact(std::string& out, const Value& root, bool sorted) {
  struct Open {
    const Value* v;
    size_t next;
    std::vector<size_t> order;  // sorted objects: the members to write
  };
  std::vector<Open> open;
  open.reserve(8);  // the usual depth, without growing through 1, 2 and 4
  auto put = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.boolean() ? "true" : "false"; break;
      case Kind::Number: out += v.text(); break;
      case Kind::String: AppendString(out, v.text()); break;
      case Kind::Array:
        out.push_back('[');
        open.push_back({&v, 0, {}});
        break;
      case Kind::Object: {
        out.push_back('{');
        std::vector<size_t> order;
        if (sorted) {
          const std::vector<Member>& m = v.members();
          order.resize(m.size());
          for (size_t i = 0; i < m.size(); ++i) order[i] = i;
          SortStable(order, [&m](size_t a, size_t b) { return m[a].key < m[b].key; });
          // Of a run of equal keys the last one stays.
          size_t kept = 0;
          for (size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && m[order[i]].key == m[order[i + 1]].key) continue;
            order[kept++] = order[i];
          }
          order.resize(kept);
        }
        open.push_back({&v, 0, std::move(order)});
        break;
      }
    }
  };
  put(root);
  while (!open.empty()) {
    Open& top = open.back();
    const Value& v = *top.v;
    const size_t i = top.next++;
    const size_t n = v.is_array() ? v.items().size() : sorted ? top.order.size() : v.members().size();
    if (i == n) {
      out.push_back(v.is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (i > 0) out.push_back(',');
    if (v.is_array()) {
      put(v.items()[i]);
    } else {
      const Member& m = v.members()[sorted ? top.order[i] : i];
      AppendString(out, m.key);
      out.push_back(':');
      put(m.value);
    }
  }
}

// A reply's or record's usual size, reserved at once instead of growing
// through every power of two below it.
constexpr size_t kFirstReserve = 512;

}  // namespace

std::string Compact(const Value& v) {
  std::string out;
  out.reserve(kFirstReserve);
  AppendCompact(out, v);
  return out;
}

void AppendCompact(std::string& out, const Value& root) { WriteCompact(out, root, false); }

std::string CompactSorted(const Value& v) {
  std::string out;
  out.reserve(kFirstReserve);
  WriteCompact(out, v, true);
  return out;
}

void AppendInt(std::string& out, int64_t i) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t u) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double d, bool is_float32) {
  if (std::isnan(d) || std::isinf(d)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(d);
  // For float32 the limits are compared as floats: the float nearest 1e-6 lies just below the
  // double 1e-6 and would otherwise get an exponent. Zero is excluded, or it would count as below
  // the lower limit.
  const bool exp = abs != 0 && (is_float32 ? (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)
                                           : (abs < 1e-6 || abs >= 1e21));
  const auto format = exp ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[400];
  const auto r = is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), format)
                            : std::to_chars(buf, buf + sizeof buf, d, format);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t n = s.size();
  // to_chars pads the exponent to two digits: 1e-07 has its '0' at n - 2, so "1e-" and "7" are
  // written, while 1e-10 doesn't match. Positive exponents start at 21 and have no padding.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));  // e-07 -> e-7
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

void AppendTime(std::string& out, SysTime t) {
  out.push_back('"');
  out += FormatRFC3339Nano(t);
  out.push_back('"');
}

}  // namespace orvane::base::json
