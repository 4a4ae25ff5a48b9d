// Parsing with Go's rules: see json_scan.h.
//
// A port of encoding/json's scanner state machine walks the text once, so
// that exactly Go's documents are accepted and the errors read like Go's.
// The tree is built from its events as it goes: a literal token (string,
// number, true, false, null) ends at the first byte the scanner does not
// continue it with, and is then placed into the innermost open array or
// object. Strings are decoded the way Go decodes them (invalid UTF-8 and
// lone surrogates become U+FFFD); numbers keep their literal text.
#include "internal/base/json_scan.h"

#include "internal/base/quote.h"
#include "internal/base/unicode.h"

#include <array>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace orvane::base::json {

namespace {

// Go's quoteChar: a byte as a quoted character, the byte taken as a code
// point (so 0xEF is 'ï').
std::string QuoteChar(unsigned char c) {
  // Both quote marks swap roles between a string and a character literal: the single one needs a
  // backslash here and the double one does not. They are answered before the general path, which
  // works by quoting a whole string.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  AppendRune(&one, c);
  std::string q = Quote(one);
  // The outer pair of double quotes from Quote is cut off and single ones take its place, so any
  // escape inside is kept.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The bytes a string token carries as they are: printable ASCII but the
// quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Only these four bytes count as white space; a form feed or a no-break space between tokens is a
// syntax error.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A port of encoding/json's scanner (scanner.go): same states, same
// transitions, same messages.
class Scanner {
 public:
  // One event per byte. kContinue means the byte belongs to the literal being read; any other
  // event means a pending literal ended just before this byte, which is what TreeBuilder relies on
  // to find token ends.
  enum Op {
    kContinue,
    kBeginLiteral,
    kBeginObject,
    kObjectKey,
    kObjectValue,
    kEndObject,
    kBeginArray,
    kArrayValue,
    kEndArray,
    kSkipSpace,
    kEnd,
    kError,
  };

  // Feeds one byte to the current state, which picks the next state and the event. Once a state
  // has failed, step_ stays at Error and each later call returns kError with the first message
  // still in err_.
  Op Step(unsigned char c) {
    switch (step_) {
      case St::BeginValueOrEmpty: return BeginValueOrEmpty(c);
      case St::BeginValue: return BeginValue(c);
      case St::BeginStringOrEmpty: return BeginStringOrEmpty(c);
      case St::BeginString: return BeginString(c);
      case St::EndValue: return EndValue(c);
      case St::EndTop: return EndTop(c);
      case St::InString: return InString(c);
      case St::InStringEsc: return InStringEsc(c);
      case St::InStringEscU: return HexDigit(c, St::InStringEscU1);
      case St::InStringEscU1: return HexDigit(c, St::InStringEscU12);
      case St::InStringEscU12: return HexDigit(c, St::InStringEscU123);
      case St::InStringEscU123: return HexDigit(c, St::InString);
      case St::Neg: return Neg(c);
      case St::One: return One(c);
      case St::Zero: return Zero(c);
      case St::Dot: return Dot(c);
      case St::Dot0: return Dot0(c);
      case St::E: return E(c);
      case St::ESign: return ESign(c);
      case St::E0: return E0(c);
      case St::T: return Lit(c, 'r', St::Tr, "in literal true (expecting 'r')");
      case St::Tr: return Lit(c, 'u', St::Tru, "in literal true (expecting 'u')");
      case St::Tru: return Lit(c, 'e', St::EndValue, "in literal true (expecting 'e')");
      case St::F: return Lit(c, 'a', St::Fa, "in literal false (expecting 'a')");
      case St::Fa: return Lit(c, 'l', St::Fal, "in literal false (expecting 'l')");
      case St::Fal: return Lit(c, 's', St::Fals, "in literal false (expecting 's')");
      case St::Fals: return Lit(c, 'e', St::EndValue, "in literal false (expecting 'e')");
      case St::N: return Lit(c, 'u', St::Nu, "in literal null (expecting 'u')");
      case St::Nu: return Lit(c, 'l', St::Nul, "in literal null (expecting 'l')");
      case St::Nul: return Lit(c, 'l', St::EndValue, "in literal null (expecting 'l')");
      case St::Error: return kError;
    }
    return kError;
  }

  // Ends the input. A top-level number has no closing mark, so a made-up space is fed to finish
  // it: "12" then reaches EndValue and sets end_top_. The same space makes "1." fail after the
  // decimal point, while an open string or array merely absorbs it and gets the unexpected-end
  // message.
  Op Eof() {
    // The error is looked at before end_top_, because EndTop can record a failure while end_top_
    // is already true, as with the x in "1 x".
    if (!err_.empty()) return kError;
    if (end_top_) return kEnd;
    Step(' ');
    if (end_top_) return kEnd;
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return kError;
  }

  const std::string& err() const { return err_; }

  // Inside a string: the index of the first byte from i on that the state
  // machine must see or that may change in decoding (a quote, a backslash,
  // a control byte, a byte of a multi-byte sequence; every other byte
  // continues the string as it is). Elsewhere i itself.
  size_t SkipPlain(std::string_view text, size_t i) const {
    if (step_ != St::InString) return i;
    const size_t n = text.size();
    while (i < n && kPlain[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }

 private:
  enum class St {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
  };
  enum Parse : char { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  Op Fail(unsigned char c, std::string_view context) {
    step_ = St::Error;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kError;
  }

  // Opens one nesting level. With a limit of 10000, the 10001st open bracket fails. Callers set
  // step_ before calling, so that Fail can still replace it with the Error state.
  Op Push(unsigned char c, Parse p, Op success) {
    parse_.push_back(p);
    if (parse_.size() <= static_cast<size_t>(kMaxDepth)) return success;
    return Fail(c, "exceeded max depth");
  }

  // Closes one level. When the last one goes, the document is complete at once, with no need for a
  // further byte; otherwise the closed container counts as a finished value of its parent.
  void Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      step_ = St::EndTop;
      end_top_ = true;
    } else {
      step_ = St::EndValue;
    }
  }

  // State right after '['. Only here may ']' stand in place of a value; after a comma the state is
  // BeginValue, so "[1,]" is refused.
  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        step_ = St::BeginStringOrEmpty;
        return Push(c, kParseObjectKey, kBeginObject);
      case '[':
        step_ = St::BeginValueOrEmpty;
        return Push(c, kParseArrayValue, kBeginArray);
      case '"': step_ = St::InString; return kBeginLiteral;
      case '-': step_ = St::Neg; return kBeginLiteral;
      case '0': step_ = St::Zero; return kBeginLiteral;
      case 't': step_ = St::T; return kBeginLiteral;
      case 'f': step_ = St::F; return kBeginLiteral;
      case 'n': step_ = St::N; return kBeginLiteral;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      step_ = St::One;
      return kBeginLiteral;
    }
    return Fail(c, "looking for beginning of value");
  }

  Op BeginStringOrEmpty(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '}') {
      // EndValue accepts '}' only when a value has been read, so an empty object is marked that
      // way before it is handed on. After a comma the state is BeginString instead, which refuses
      // '}'.
      parse_.back() = kParseObjectValue;
      return EndValue(c);
    }
    return BeginString(c);
  }

  Op BeginString(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == '"') {
      step_ = St::InString;
      return kBeginLiteral;
    }
    return Fail(c, "looking for beginning of object key string");
  }

  Op EndValue(unsigned char c) {
    if (parse_.empty()) {
      step_ = St::EndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      step_ = St::EndValue;
      return kSkipSpace;
    }
    switch (static_cast<Parse>(parse_.back())) {
      case kParseObjectKey:
        if (c == ':') {
          parse_.back() = kParseObjectValue;
          step_ = St::BeginValue;
          return kObjectKey;
        }
        return Fail(c, "after object key");
      case kParseObjectValue:
        if (c == ',') {
          parse_.back() = kParseObjectKey;
          step_ = St::BeginString;
          return kObjectValue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Fail(c, "after object key:value pair");
      case kParseArrayValue:
        if (c == ',') {
          step_ = St::BeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) {
      // Go complains on the next call; the error is kept either way.
      Fail(c, "after top-level value");
    }
    return kEnd;
  }

  Op InString(unsigned char c) {
    if (c == '"') {
      // The closing quote still returns kContinue, so it is part of the token. The token is closed
      // by the event of the following byte, or at the end of the text.
      step_ = St::EndValue;
      return kContinue;
    }
    if (c == '\\') {
      step_ = St::InStringEsc;
      return kContinue;
    }
    // Raw control bytes must be escaped. Bytes from 0x80 up pass unchecked here, since Unquote
    // deals with bad UTF-8 later.
    if (c < 0x20) return Fail(c, "in string literal");
    return kContinue;
  }

  Op InStringEsc(unsigned char c) {
    switch (c) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        step_ = St::InString;
        return kContinue;
      case 'u':
        step_ = St::InStringEscU;
        return kContinue;
      default:
        return Fail(c, "in string escape code");
    }
  }

  Op HexDigit(unsigned char c, St next) {
    if (IsHex(c)) {
      step_ = next;
      return kContinue;
    }
    return Fail(c, "in \\u hexadecimal character escape");
  }

  Op Neg(unsigned char c) {
    if (c == '0') {
      step_ = St::Zero;
      return kContinue;
    }
    if (c >= '1' && c <= '9') {
      step_ = St::One;
      return kContinue;
    }
    return Fail(c, "in numeric literal");
  }

  Op One(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = St::One;
      return kContinue;
    }
    // A non-digit is treated as it would be after a lone zero: a point, an exponent or the end of
    // the number.
    return Zero(c);
  }

  // Has no case for digits, which is how leading zeros are refused: in "01" the 1 goes to EndValue
  // and is reported as a stray byte after the value.
  Op Zero(unsigned char c) {
    if (c == '.') {
      step_ = St::Dot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      step_ = St::E;
      return kContinue;
    }
    return EndValue(c);
  }

  // At least one digit must follow the point, so this state cannot end the number, while Dot0 can.
  Op Dot(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = St::Dot0;
      return kContinue;
    }
    return Fail(c, "after decimal point in numeric literal");
  }

  Op Dot0(unsigned char c) {
    if (c >= '0' && c <= '9') return kContinue;
    if (c == 'e' || c == 'E') {
      step_ = St::E;
      return kContinue;
    }
    return EndValue(c);
  }

  Op E(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = St::ESign;
      return kContinue;
    }
    // The sign is optional, so a digit directly after the e is judged as if a sign had been read.
    return ESign(c);
  }

  Op ESign(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = St::E0;
      return kContinue;
    }
    return Fail(c, "in exponent of numeric literal");
  }

  Op E0(unsigned char c) {
    if (c >= '0' && c <= '9') return kContinue;
    return EndValue(c);
  }

  Op Lit(unsigned char c, char want, St next, std::string_view context) {
    if (c == static_cast<unsigned char>(want)) {
      step_ = next;
      return kContinue;
    }
    return Fail(c, context);
  }

  St step_ = St::BeginValue;
  bool end_top_ = false;
  // What each open array or object expects next: a string, so that the
  // usual few levels need no allocation.
  std::string parse_;
  std::string err_;
};

int Hex4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Go's unquote of a string token's inside (already checked by the scanner):
// escapes decoded, surrogate pairs joined, a lone surrogate and each byte of
// invalid UTF-8 becoming U+FFFD. Runs that stay as they are (ASCII without
// a backslash, valid UTF-8) are copied whole.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && (c != '\\' || i + 1 == n)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      char32_t r;
      const int len = DecodeRune(s.substr(i), &r);
      if (r != kRuneError || len != 1) {
        i += static_cast<size_t>(len);
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendRune(&out, kRuneError);
      run = ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    const char e = s[i + 1];
    switch (e) {
      case 'b': out.push_back('\b'); i += 2; break;
      case 'f': out.push_back('\f'); i += 2; break;
      case 'n': out.push_back('\n'); i += 2; break;
      case 'r': out.push_back('\r'); i += 2; break;
      case 't': out.push_back('\t'); i += 2; break;
      case 'u': {
        const int r = Hex4(s, i);
        if (r < 0) {  // cannot happen after the scanner; keep the bytes
          out.push_back('\\');
          ++i;
          break;
        }
        i += 6;
        char32_t rr = static_cast<char32_t>(r);
        if (rr >= 0xD800 && rr < 0xE000) {
          const int r1 = Hex4(s, i);
          if (rr < 0xDC00 && r1 >= 0xDC00 && r1 < 0xE000) {
            rr = 0x10000 + ((rr - 0xD800) << 10) + (static_cast<char32_t>(r1) - 0xDC00);
            i += 6;
          } else {
            rr = kRuneError;
          }
        }
        AppendRune(&out, rr);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        i += 2;
        break;
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  return out;
}

// Builds the tree from the scanner's events. Each open array or object is
// a slot in its parent that no later sibling can move until it is closed.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  Result<Value> Run() {
    const size_t n = text_.size();
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      const Scanner::Op op = scan_.Step(c);
      if (op == Scanner::kContinue) {
        // Only inside a string does the scanner go on over these.
        if (c == '\\' || c >= 0x80) lit_plain_ = false;
        i = scan_.SkipPlain(text_, i + 1) - 1;
        continue;
      }
      if (op == Scanner::kError) return Error::New(scan_.err());
      if (lit_ != kNone) CloseLiteral(i);
      switch (op) {
        case Scanner::kBeginLiteral:
          lit_ = i;
          lit_plain_ = true;
          i = scan_.SkipPlain(text_, i + 1) - 1;
          break;
        case Scanner::kBeginObject: Open(Value::Object(), true); break;
        case Scanner::kBeginArray: Open(Value::Array(), false); break;
        case Scanner::kObjectKey: open_.back().want_key = false; break;
        case Scanner::kObjectValue: open_.back().want_key = true; break;
        case Scanner::kEndObject: case Scanner::kEndArray:
          Fit(*open_.back().v);
          open_.pop_back();
          break;
        default: break;
      }
    }
    if (scan_.Eof() == Scanner::kError) return Error::New(scan_.err());
    if (lit_ != kNone) CloseLiteral(n);
    return std::move(root_);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Room made at an array's or object's first child, so that the members
  // of a record are not moved again and again as the list grows; what
  // stays unused by a small one is given back when it closes (Fit).
  static constexpr size_t kFirstCapacity = 16;
  struct Frame {
    Value* v;
    bool want_key;  // an object before its next key's ':'
  };

  // Places the next value: as the root, a new array element, or the value
  // of the object member whose key came last. Where it now lives.
  Value* Place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = open_.back().v;
    if (top->is_array()) {
      std::vector<Value>& items = top->items();
      if (items.empty()) items.reserve(kFirstCapacity);
      return &items.emplace_back(std::move(v));
    }
    std::vector<Member>& members = top->members();
    if (members.empty()) members.reserve(kFirstCapacity);
    return &members.emplace_back(Member{std::move(key_), std::move(v)}).value;
  }

  // A closed array or object keeps no more than twice the room it uses,
  // as a tree kept for long (a raw member of a record) should.
  static void Fit(Value& v) {
    if (v.items().capacity() > 2 * v.items().size()) v.items().shrink_to_fit();
    if (v.members().capacity() > 2 * v.members().size()) v.members().shrink_to_fit();
  }

  void Open(Value v, bool object) {
    if (open_.empty()) open_.reserve(8);  // the usual depth, without growing through 1, 2 and 4
    open_.push_back({Place(std::move(v)), object});
  }

  void CloseLiteral(size_t end) {
    const std::string_view tok = text_.substr(lit_, end - lit_);
    lit_ = kNone;
    switch (tok[0]) {
      case '"': {
        const std::string_view inside = tok.substr(1, tok.size() - 2);
        std::string s = lit_plain_ ? std::string(inside) : Unquote(inside);
        if (!open_.empty() && open_.back().want_key) {
          key_ = std::move(s);  // its member is made with the value
        } else {
          Place(Value::String(std::move(s)));
        }
        return;
      }
      case 't': Place(Value::Bool(true)); return;
      case 'f': Place(Value::Bool(false)); return;
      case 'n': Place(Value()); return;
      default: Place(Value::Number(std::string(tok))); return;
    }
  }

  std::string_view text_;
  Scanner scan_;
  size_t lit_ = kNone;  // start of the open literal token
  bool lit_plain_ = false;  // a string token without escapes or non-ASCII bytes
  std::string key_;         // the key of the member whose value comes next
  std::vector<Frame> open_;
  Value root_;
};

// Go's number grammar from i: the end of the literal, or npos.
size_t SkipNumber(std::string_view s, size_t i) {
  constexpr size_t kBad = std::string_view::npos;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (digit(i)) {
    while (digit(i)) ++i;
  } else {
    return kBad;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return kBad;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return kBad;
    while (digit(i)) ++i;
  }
  return i;
}

// A string token from its opening quote under Go's rules: the index after
// the closing quote, or npos.
size_t SkipStringChecked(std::string_view s, size_t i, bool& plain) {
  constexpr size_t kBad = std::string_view::npos;
  const size_t n = s.size();
  ++i;
  while (i < n) {
    while (i < n && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kBad;
    if (c != '\\') {
      if (c >= 0x80) plain = false;
      ++i;
      continue;
    }
    plain = false;
    if (i + 1 >= n) return kBad;
    switch (s[i + 1]) {
      case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
        i += 2;
        break;
      case 'u':
        if (i + 6 > n) return kBad;
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (!IsHex(static_cast<unsigned char>(s[k]))) return kBad;
        }
        i += 6;
        break;
      default:
        return kBad;
    }
  }
  return kBad;
}

bool Literal(std::string_view s, size_t i, std::string_view word) { return s.substr(i, word.size()) == word; }

}  // namespace

namespace detail {

bool QuickValid(std::string_view s, bool& plain) {
  plain = true;
  constexpr size_t kBad = std::string_view::npos;
  enum class Want { kValue, kAfter, kKey };
  std::array<char, kQuickDepth> open{};
  int depth = 0;
  const size_t n = s.size();
  size_t i = SkipSpace(s, 0);
  Want want = Want::kValue;
  for (;;) {
    if (want == Want::kValue) {
      if (i >= n) return false;
      const char c = s[i];
      if (c == '{' || c == '[') {
        if (depth == kQuickDepth) return false;
        open[static_cast<size_t>(depth++)] = c;
        i = SkipSpace(s, i + 1);
        if (i < n && s[i] == (c == '{' ? '}' : ']')) {
          --depth;
          ++i;
          want = Want::kAfter;
        } else {
          want = c == '{' ? Want::kKey : Want::kValue;
        }
        continue;
      }
      if (c == '"') {
        i = SkipStringChecked(s, i, plain);
      } else if (c == 't') {
        i = Literal(s, i, "true") ? i + 4 : kBad;
      } else if (c == 'f') {
        i = Literal(s, i, "false") ? i + 5 : kBad;
      } else if (c == 'n') {
        i = Literal(s, i, "null") ? i + 4 : kBad;
      } else {
        i = SkipNumber(s, i);
      }
      if (i == kBad) return false;
      want = Want::kAfter;
      continue;
    }
    if (want == Want::kKey) {
      if (i >= n || s[i] != '"') return false;
      i = SkipStringChecked(s, i, plain);
      if (i == kBad) return false;
      i = SkipSpace(s, i);
      if (i >= n || s[i] != ':') return false;
      i = SkipSpace(s, i + 1);
      want = Want::kValue;
      continue;
    }
    i = SkipSpace(s, i);
    if (depth == 0) return i == n;
    if (i >= n) return false;
    const char top = open[static_cast<size_t>(depth - 1)];
    if (s[i] == (top == '{' ? '}' : ']')) {
      --depth;
      ++i;
      continue;
    }
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
    want = top == '{' ? Want::kKey : Want::kValue;
  }
}

size_t StringEnd(std::string_view s, size_t i, bool plain) {
  const char* const base = s.data();
  const char* p = base + i + 1;
  const char* const stop = base + s.size();
  if (plain) {  // no backslash: the next quote ends it
    return static_cast<size_t>(static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(stop - p))) - base) + 1;
  }
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(stop - p)));
    // Escaped when an odd number of backslashes stands before it.
    const char* q = p;
    while (q[-1] == '\\') --q;
    if ((p - q) % 2 == 0) return static_cast<size_t>(p - base) + 1;
    ++p;
  }
}

size_t SkipValue(std::string_view s, size_t i, bool plain) {
  const size_t n = s.size();
  const char c = s[i];
  if (c == '"') return StringEnd(s, i, plain);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < n) {
      const char d = s[i];
      if (d == '"') {
        i = StringEnd(s, i, plain);
        continue;
      }
      ++i;
      if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        break;
      }
    }
    return i;
  }
  while (i < n && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

std::string_view TokenString(std::string_view token, std::string& storage, bool plain) {
  const std::string_view inside = token.substr(1, token.size() - 2);
  if (plain) return inside;
  for (const char c : inside) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      storage = Unquote(inside);
      return storage;
    }
  }
  return inside;
}

Result<Value> TokenValue(std::string_view token) {
  try {
    switch (token[0]) {
      case '"': {
        std::string storage;
        const std::string_view s = TokenString(token, storage, false);
        return Value::String(s.data() == storage.data() ? std::move(storage) : std::string(s));
      }
      case 't': return Value::Bool(true);
      case 'f': return Value::Bool(false);
      case 'n': return Value();
      case '{': case '[': return Parse(token);
      default: return Value::Number(std::string(token));
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  // Exceptions from building the tree, such as failed allocations, become an ordinary error
  // result, so callers have one failure path.
  try {
    return TreeBuilder(text).Run();
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace orvane::base::json
