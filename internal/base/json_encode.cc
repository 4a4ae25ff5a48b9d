// Writing JSON with Go's escapes: see json_encode.h.
#include "internal/base/json_encode.h"

#include "internal/base/rfc3339.h"
#include "internal/base/unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace orvane::base::json {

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
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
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
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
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

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(s.substr(i), &r);
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out.push_back('"');
}

namespace {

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
          std::stable_sort(order.begin(), order.end(),
                           [&m](size_t a, size_t b) { return m[a].key < m[b].key; });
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

}  // namespace

std::string Compact(const Value& v) {
  std::string out;
  AppendCompact(out, v);
  return out;
}

void AppendCompact(std::string& out, const Value& root) { WriteCompact(out, root, false); }

std::string CompactSorted(const Value& v) {
  std::string out;
  WriteCompact(out, v, true);
  return out;
}

void AppendInt(std::string& out, int64_t i) {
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
  const bool exp = abs != 0 && (is_float32 ? (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)
                                           : (abs < 1e-6 || abs >= 1e21));
  const auto format = exp ? std::chars_format::scientific : std::chars_format::fixed;
  char buf[400];
  const auto r = is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), format)
                            : std::to_chars(buf, buf + sizeof buf, d, format);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t n = s.size();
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
