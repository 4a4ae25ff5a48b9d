// JSON reading with Go's encoding/json rules: see json.h.
//
// Parsing runs in two passes. A port of Go's scanner state machine checks the
// whole text first, so that exactly Go's documents are accepted and the
// errors read like Go's; while it runs it cuts out every string token
// (decoded here the way Go decodes it, invalid UTF-8 and lone surrogates
// becoming U+FFFD) and every number token (kept as its literal). What remains,
// with "" and 0 standing in for the cut tokens, is handed to nlohmann's SAX
// parser, whose events (in document order, duplicate members included) build
// the Value tree. nlohmann alone would refuse invalid UTF-8 inside strings,
// lone surrogate escapes and numbers beyond a double (which Go accepts
// syntactically), and would skip a leading byte order mark (which Go refuses).
#include "internal/base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace orvane::base::json {

// ---- Value ----

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a Kind outside the listed enumerators, since each case above returns.
  return "value";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is stored as text and is not checked or converted here. A number such as 1e400 can
// therefore live in a tree, and its range matters only once a decoder asks for a C++ type.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

namespace {
// Tells leaves from inner nodes. The copy constructor and the destructor use it to keep leaves out
// of their work lists.
bool HasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }
}  // namespace

// The initializers copy this node's own data, and the loop below fills in the children level by
// level. Stack use therefore stays constant however deeply the source is nested.
Value::Value(const Value& o) : kind_(o.kind_), bool_(o.bool_), text_(o.text_) {
  // Deep copy with an explicit work list instead of recursion. Each
  // destination list is filled completely before pointers into it are kept.
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&o, this);
  // Copies a node without its children, so the lists below can be filled without calling this copy
  // constructor again.
  auto shallow = [](const Value& s) {
    Value d;
    d.kind_ = s.kind_;
    d.bool_ = s.bool_;
    d.text_ = s.text_;
    return d;
  };
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (!src->items_.empty()) {
      dst->items_.reserve(src->items_.size());
      for (const Value& c : src->items_) dst->items_.push_back(shallow(c));
      for (size_t i = 0; i < src->items_.size(); ++i) {
        // A leaf is already complete after the shallow copy, so only nodes with children of their
        // own are queued.
        if (HasChildren(src->items_[i])) work.emplace_back(&src->items_[i], &dst->items_[i]);
      }
    }
    if (!src->members_.empty()) {
      dst->members_.reserve(src->members_.size());
      for (const Member& m : src->members_) dst->members_.push_back(Member{m.key, shallow(m.value)});
      for (size_t i = 0; i < src->members_.size(); ++i) {
        if (HasChildren(src->members_[i].value)) {
          work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
        }
      }
    }
  }
}

// The copy is built completely before the old content is replaced. If copying throws, this value
// is unchanged, and assigning a value from inside this same tree works because tmp no longer
// depends on it.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

// The self check is needed: on a self-move the content would go into old and be destroyed with it,
// leaving this value empty.
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The old children die in `old`, whose destructor does not recurse.
    Value old(std::move(*this));
    kind_ = o.kind_;
    bool_ = o.bool_;
    text_ = std::move(o.text_);
    items_ = std::move(o.items_);
    members_ = std::move(o.members_);
    // Leaves o without children, so its own destructor takes the early return. Its kind_ and bool_
    // keep their values.
    o.items_.clear();
    o.members_.clear();
  }
  return *this;
}

Value::~Value() {
  // Leaves stop here, and so do nodes that drain has emptied. This early return keeps destruction
  // at a constant depth.
  if (items_.empty() && members_.empty()) return;
  // Move every descendant into a flat list before it dies, so that no
  // destructor below this one has children of its own.
  std::vector<Value> pending;
  // Children that have children are moved out to pending, and the rest die in the clear calls. For
  // [[1],2] the inner [1] moves to pending while 2 dies at once, and the loop below then drains
  // [1] in the same way.
  auto drain = [&pending](Value& v) {
    for (Value& c : v.items_) {
      if (HasChildren(c)) pending.push_back(std::move(c));
    }
    for (Member& m : v.members_) {
      if (HasChildren(m.value)) pending.push_back(std::move(m.value));
    }
    v.items_.clear();
    v.members_.clear();
  };
  drain(*this);
  while (!pending.empty()) {
    // The node is moved out before pop_back because drain may grow pending, which would invalidate
    // a reference to its last element.
    Value v = std::move(pending.back());
    pending.pop_back();
    drain(v);
  }
}

// Searches from the back so that the last duplicate wins: for {"a":1,"a":2} the key a gives 2.
// Keys must match byte for byte, without the folding that Fields::Match does. The result points
// into members_, so a later Append of a member can invalidate it.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

void Value::Append(Value v) { items_.push_back(std::move(v)); }

// An existing key is not looked up, so duplicates stay in document order. Find picks the last of
// them, while DecodeRecord applies them one after another.
void Value::Append(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v)});
}

// Structural equality with a work list instead of recursion. Numbers compare by literal, so 1 and
// 1.0 differ, and object members must agree in order as well as in key and value.
bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // The sizes are compared before the loops below, which index both sides with one counter.
    if (x->kind_ != y->kind_ || x->bool_ != y->bool_ || x->text_ != y->text_ ||
        x->items_.size() != y->items_.size() || x->members_.size() != y->members_.size()) {
      return false;
    }
    for (size_t i = 0; i < x->items_.size(); ++i) work.emplace_back(&x->items_[i], &y->items_[i]);
    for (size_t i = 0; i < x->members_.size(); ++i) {
      if (x->members_[i].key != y->members_[i].key) return false;
      work.emplace_back(&x->members_[i].value, &y->members_[i].value);
    }
  }
  return true;
}

// ---- Go's scanner ----

namespace {

// Go's quoteChar: a byte as a quoted character, the byte taken as a code
// point (so 0xEF is 'ï').
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string one;
  AppendRune(&one, c);
  std::string q = Quote(one);
  // Drops the outer double quotes that Quote puts on and uses single quotes instead. The two quote
  // characters themselves are answered above, because their escaping depends on which kind of
  // quote surrounds them.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// These four bytes are the whole of JSON whitespace. Others, such as a form feed, are errors
// between tokens.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A port of encoding/json's scanner (scanner.go): same states, same
// transitions, same messages.
class Scanner {
 public:
  // What one byte meant to the scanner. kContinue says the byte belongs to the literal already
  // open. Every other value except kError tells ParseText that an open literal ended just before
  // this byte.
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

  // Bytes must be fed in order, one call each. After a failure the state is St::Error, and each
  // further call returns kError with the first message kept.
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

  // Must follow the last byte. A number has no closing mark, so a space is fed to end it: 12 is
  // complete only then. An open container or string leaves end_top_ false and gives the unexpected
  // end message, whereas a text cut off at tr reports the space itself as the invalid character.
  Op Eof() {
    // Checked before end_top_, because EndTop can record an error when a complete value has
    // already been seen, as with the x in "1 x".
    if (!err_.empty()) return kError;
    if (end_top_) return kEnd;
    Step(' ');
    if (end_top_) return kEnd;
    if (err_.empty()) err_ = "unexpected end of JSON input";
    return kError;
  }

  const std::string& err() const { return err_; }

 private:
  enum class St {
    BeginValueOrEmpty, BeginValue, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, InStringEscU, InStringEscU1, InStringEscU12, InStringEscU123,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
  };
  // One entry per open container, naming the part being read. An object's entry switches to
  // kParseObjectValue at the colon and back to kParseObjectKey at the comma, while an array's
  // entry stays the same.
  enum Parse : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

  Op Fail(unsigned char c, std::string_view context) {
    step_ = St::Error;
    err_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return kError;
  }

  // The entry is pushed before the check, so kMaxDepth nested containers are accepted and the next
  // one fails.
  Op Push(unsigned char c, Parse p, Op success) {
    parse_.push_back(p);
    if (parse_.size() <= static_cast<size_t>(kMaxDepth)) return success;
    return Fail(c, "exceeded max depth");
  }

  // Closing the outermost container ends the document. Otherwise the closed container counts as a
  // finished value of its parent, so a comma or a closing bracket may follow.
  void Pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      step_ = St::EndTop;
      end_top_ = true;
    } else {
      step_ = St::EndValue;
    }
  }

  // Used only right after an opening bracket, which is where an empty array can close. After a
  // comma the state is BeginValue, so [1,] fails at the bracket.
  Op BeginValueOrEmpty(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    if (c == ']') return EndValue(c);
    return BeginValue(c);
  }

  Op BeginValue(unsigned char c) {
    if (IsSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        // The state is set before Push is called, because Push may fail and must then leave
        // St::Error in place.
        step_ = St::BeginStringOrEmpty;
        return Push(c, kParseObjectKey, kBeginObject);
      case '[':
        step_ = St::BeginValueOrEmpty;
        return Push(c, kParseArrayValue, kBeginArray);
      case '"': step_ = St::InString; return kBeginLiteral;
      case '-': step_ = St::Neg; return kBeginLiteral;
      // A leading zero has its own state that takes no further digit. In 01 the 1 goes to EndValue
      // and is refused.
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
      // The entry still says that a key is being read, and EndValue would then accept only a
      // colon. Switching it lets the brace close the empty object. After a comma the state is
      // BeginString, so {"a":1,} is refused.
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

  // Handles the byte after a finished value. The number states call it directly with the byte that
  // ended the number: in [12,3] the comma passes from One through Zero to here and comes back as
  // kArrayValue.
  Op EndValue(unsigned char c) {
    // With no container open, a top-level scalar has just ended. Containers reach the same state
    // through Pop.
    if (parse_.empty()) {
      step_ = St::EndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsSpace(c)) {
      step_ = St::EndValue;
      return kSkipSpace;
    }
    switch (parse_.back()) {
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

  // Returns kEnd even when the byte is wrong. ParseText then sees the error on the next byte, or
  // from Eof when no byte follows.
  Op EndTop(unsigned char c) {
    if (!IsSpace(c)) {
      // Go complains on the next call; the error is kept either way.
      Fail(c, "after top-level value");
    }
    return kEnd;
  }

  Op InString(unsigned char c) {
    if (c == '"') {
      step_ = St::EndValue;
      return kContinue;
    }
    if (c == '\\') {
      step_ = St::InStringEsc;
      return kContinue;
    }
    // Raw control bytes must be escaped in JSON. Bytes from 0x80 up pass here without a UTF-8
    // check, which Unquote takes care of.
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

  // Anything but a digit is passed to Zero, since a point, an exponent or the end of the number is
  // treated alike after either form of integer part.
  Op One(unsigned char c) {
    if (c >= '0' && c <= '9') {
      step_ = St::One;
      return kContinue;
    }
    return Zero(c);
  }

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

  // At least one digit must follow the point, so "1." is an error.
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

  // The sign is optional. Without one the byte must already be the first exponent digit, which
  // ESign checks.
  Op E(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = St::ESign;
      return kContinue;
    }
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
  // Set once a complete top-level value has been seen, and never cleared.
  bool end_top_ = false;
  // Stack of Parse entries with the innermost container at the back. It is empty before the first
  // container and after the last one closes.
  std::vector<uint8_t> parse_;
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
// invalid UTF-8 becoming U+FFFD.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': {
          const int r = Hex4(s, i);
          if (r < 0) {  // cannot happen after the scanner; keep the bytes
            out.push_back('\\');
            ++i;
            continue;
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
          continue;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(s.substr(i), &r);
    // Length 1 marks an invalid byte. A U+FFFD that is properly encoded in the text has length 3
    // and is copied like other characters.
    if (r == kRuneError && n == 1) {
      AppendRune(&out, kRuneError);
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Builds the Value tree from nlohmann's SAX events over the stand-in text,
// taking the cut-out strings and numbers in document order.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both lists are held by reference and their elements are moved out, so they must outlive the
  // builder and are used up by it.
  Builder(std::vector<std::string>& strings, std::vector<std::string>& numbers)
      : strings_(strings), numbers_(numbers) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool val) override { return Put(Value::Bool(val)); }
  // The number passed in is the 0 that ParseText wrote, so all three number events ignore it and
  // take the next saved literal.
  bool number_integer(number_integer_t) override { return PutNumber(); }
  bool number_unsigned(number_unsigned_t) override { return PutNumber(); }
  bool number_float(number_float_t, const string_t&) override { return PutNumber(); }
  bool string(string_t&) override {
    if (next_string_ >= strings_.size()) return Broken("string");
    return Put(Value::String(std::move(strings_[next_string_++])));
  }
  bool binary(binary_t&) override { return Broken("binary"); }
  bool start_object(std::size_t) override { return Open(Value::Object()); }
  // Appends the member with a null value, which Slot returns for the event that follows. Keys and
  // string values share next_string_ because ParseText saved both in one list in document order.
  bool key(string_t&) override {
    if (stack_.empty() || !stack_.back()->is_object() || next_string_ >= strings_.size()) {
      return Broken("key");
    }
    stack_.back()->Append(std::move(strings_[next_string_++]), Value());
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return Broken(ex.what());
  }

  Value& root() { return root_; }
  const std::string& broken() const { return broken_; }
  // Requiring both lists to be used up shows that each saved token found its place and none was
  // shifted or left over.
  bool complete() const {
    return broken_.empty() && have_root_ && stack_.empty() && next_string_ == strings_.size() &&
           next_number_ == numbers_.size();
  }

 private:
  // Finds where the next value goes: the root once, a new element of an open array, or the value
  // of the latest key of an open object. Null means the event does not fit there.
  Value* Slot() {
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      top->Append(Value());
      return &top->items().back();
    }
    if (top->members().empty()) return nullptr;
    return &top->members().back().value;
  }
  bool Put(Value v) {
    Value* slot = Slot();
    if (slot == nullptr) return Broken("value");
    *slot = std::move(v);
    return true;
  }
  bool PutNumber() {
    if (next_number_ >= numbers_.size()) return Broken("number");
    return Put(Value::Number(std::move(numbers_[next_number_++])));
  }
  bool Open(Value v) {
    Value* slot = Slot();
    if (slot == nullptr) return Broken("container");
    *slot = std::move(v);
    // The pointer stays valid while it is on the stack. The parent's list can grow and move its
    // elements only after this container is closed and popped.
    stack_.push_back(slot);
    return true;
  }
  bool Close() {
    if (stack_.empty()) return Broken("close");
    stack_.pop_back();
    return true;
  }
  // Keeps the first reason. The false it returns makes the nlohmann parser stop.
  bool Broken(std::string_view what) {
    if (broken_.empty()) broken_ = std::string(what);
    return false;
  }

  std::vector<std::string>& strings_;
  std::vector<std::string>& numbers_;
  size_t next_string_ = 0;
  size_t next_number_ = 0;
  Value root_;
  bool have_root_ = false;
  std::vector<Value*> stack_;
  std::string broken_;
};

Result<Value> ParseText(std::string_view text) {
  Scanner scan;
  std::string standin;  // the document with "" and 0 for strings and numbers
  std::vector<std::string> strings;
  std::vector<std::string> numbers;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t lit = kNone;  // start of the open literal token

  // Cuts out the open literal, with end one past its last byte, and does nothing when none is
  // open. It can therefore be called at every token boundary.
  auto close_literal = [&](size_t end) {
    if (lit == kNone) return;
    const std::string_view tok = text.substr(lit, end - lit);
    switch (tok[0]) {
      case '"':
        // The scanner leaves a string only after its closing quote, so the token has both quotes
        // and at least two bytes.
        strings.push_back(Unquote(tok.substr(1, tok.size() - 2)));
        standin += "\"\"";
        break;
      case 't': case 'f': case 'n':
        standin.append(tok);
        break;
      default:
        numbers.emplace_back(tok);
        standin.push_back('0');
    }
    lit = kNone;
  };

  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const Scanner::Op op = scan.Step(c);
    if (op == Scanner::kContinue) continue;
    if (op == Scanner::kError) return Error::New(scan.err());
    // The open literal must be written out before this byte is handled, or the order in standin
    // would break. For {"a":12} the colon closes "a" and the brace closes 12, giving {"":0} with a
    // in strings and 12 in numbers.
    close_literal(i);
    switch (op) {
      case Scanner::kBeginLiteral:
        lit = i;
        break;
      case Scanner::kBeginObject: case Scanner::kObjectKey: case Scanner::kObjectValue:
      case Scanner::kEndObject: case Scanner::kBeginArray: case Scanner::kArrayValue:
      case Scanner::kEndArray:
        standin.push_back(static_cast<char>(c));
        break;
      default:
        // Whitespace and the end of the document add nothing, so standin holds no whitespace.
        // Valid JSON keeps two literals apart with punctuation, so none run together.
        break;
    }
  }
  // Comes before the last close_literal, because a string without its closing quote must be
  // refused before Unquote cuts off its last byte as if it were the quote.
  if (scan.Eof() == Scanner::kError) return Error::New(scan.err());
  close_literal(text.size());

  Builder builder(strings, numbers);
  const bool ok = nlohmann::json::sax_parse(standin, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // The scanner has accepted the text by now, so a failure here means that the two passes
  // disagree, not that the input is bad JSON.
  if (!ok || !builder.complete()) {
    return Error::New("json: internal error building the document: " +
                      (builder.broken().empty() ? std::string("incomplete") : builder.broken()));
  }
  return std::move(builder.root());
}

locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Go's strconv.ParseFloat of a JSON number literal; false when it is out of
// range (rounds to an infinity).
bool ParseFloat(const std::string& literal, bool is_float32, double* out) {
  char* end = nullptr;
  double d;
  // A float is parsed directly instead of narrowing a double, which would round twice and could
  // give a different last bit.
  if (is_float32) {
    d = static_cast<double>(strtof_l(literal.c_str(), &end, CLocale()));
  } else {
    d = strtod_l(literal.c_str(), &end, CLocale());
  }
  // The whole literal must be consumed, and overflow shows up as infinity: 1e400 fails as a
  // double, and 1e39 already fails as a float. A value too small to represent, such as 1e-400,
  // becomes 0 and is accepted.
  if (end == literal.c_str() || *end != '\0' || std::isinf(d) || std::isnan(d)) return false;
  *out = d;
  return true;
}

}  // namespace

// Exceptions from the standard library or nlohmann, such as a failed allocation, become an Error
// here and do not reach the caller.
Result<Value> Parse(std::string_view text) {
  try {
    return ParseText(text);
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  } catch (...) {
    return Error::New("json: unexpected failure");
  }
}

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

std::string EncodeString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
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
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
          break;
        default:
          if (b < 0x20) {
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
    // An invalid byte is written as an escape, while a real U+FFFD in the input has length 3 and
    // is copied as it stands.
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
  return out;
}

// ---- Untyped view ----

Result<double> NumberToDouble(const Value& v) {
  if (!v.is_number()) {
    return Error::New(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                      " into Go value of type float64");
  }
  double d;
  if (!ParseFloat(v.text(), false, &d)) {
    return Error::New("json: cannot unmarshal number " + v.text() + " into Go value of type float64");
  }
  return d;
}

Error CheckUntyped(const Value& v) {
  // The list starts with v itself, so a lone number is checked as well as numbers nested in
  // containers.
  std::vector<const Value*> work{&v};
  while (!work.empty()) {
    const Value* x = work.back();
    work.pop_back();
    if (x->is_number()) {
      Result<double> d = NumberToDouble(*x);
      if (!d.ok()) return d.error();
    }
    // Visit in document order so that the first bad number is reported.
    for (auto it = x->items().rbegin(); it != x->items().rend(); ++it) work.push_back(&*it);
    for (auto it = x->members().rbegin(); it != x->members().rend(); ++it) {
      work.push_back(&it->value);
    }
  }
  return Error();
}

Result<std::map<std::string, Value>> DecodeUntypedObject(const Value& v) {
  std::map<std::string, Value> out;
  // JSON null gives an empty map and no error.
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Error::New(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                      " into Go value of type map[string]interface {}");
  }
  // Numbers at every depth are checked before anything is copied, so one number out of range
  // refuses the whole object.
  if (Error err = CheckUntyped(v)) return err;
  // Assignment by key lets the last duplicate win, in agreement with Find.
  for (const Member& m : v.members()) out[m.key] = m.value;
  return out;
}

// ---- Record binding ----

namespace detail {

// Keeps the first mismatch and lets decoding go on, so later fields are still filled. With path a,
// b, the text "number 300" and the type int8, the message is: json: cannot unmarshal number 300
// into field a.b of type int8.
void Ctx::Mismatch(std::string_view what, std::string_view type) {
  if (saved) return;
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (path.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) msg.push_back('.');
      msg += path[i];
    }
  }
  msg += " of type ";
  msg += type;
  saved = Error::New(std::move(msg));
}

// Null leaves out unchanged and is no error, a rule the bool, number, time and record decoders
// share.
void DecodeString(const Value& v, std::string& out, Ctx& c) {
  if (v.is_string()) {
    out = v.text();
  } else if (!v.is_null()) {
    c.MismatchKind(v, "string");
  }
}

void DecodeBool(const Value& v, bool& out, Ctx& c) {
  if (v.is_bool()) {
    out = v.boolean();
  } else if (!v.is_null()) {
    c.MismatchKind(v, "bool");
  }
}

void DecodeDouble(const Value& v, double& out, Ctx& c, bool is_float32) {
  if (v.is_null()) return;
  if (!v.is_number()) {
    c.MismatchKind(v, is_float32 ? "float32" : "float64");
    return;
  }
  double d;
  // The result goes to a local first, so out keeps its old value when the number is out of range.
  if (!ParseFloat(v.text(), is_float32, &d)) {
    c.Mismatch("number " + v.text(), is_float32 ? "float32" : "float64");
    return;
  }
  out = d;
}

void DecodeTime(const Value& v, SysTime& out, Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    // Both errors in this function are built in full and handed to Stop, where Mismatch would
    // compose one from the field path.
    c.Stop(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  SysTime t;
  if (!ParseRFC3339(v.text(), &t)) {
    c.Stop(Error::New("parsing time " + Quote(v.text()) +
                      " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time in range"));
    return;
  }
  out = t;
}

// Null is stored here like other values, unlike in the typed decoders, which skip it.
void DecodeRaw(const Value& v, Value& out, Ctx&) { out = v; }

bool DecodeSigned(const Value& v, int64_t& out, Ctx& c, int64_t min, int64_t max,
                  std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_number()) {
    c.MismatchKind(v, type);
    return false;
  }
  const std::string& s = v.text();
  int64_t x = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 10);
  // The whole literal must be a plain integer. 1.0 and 1e3 stop at the point or the e and are
  // refused although their values are whole. The last two tests narrow the range, so 300 fails
  // when max is 127. The function returns true only if out was written.
  if (ec != std::errc() || p != s.data() + s.size() || x < min || x > max) {
    c.Mismatch("number " + s, type);
    return false;
  }
  out = x;
  return true;
}

bool DecodeUnsigned(const Value& v, uint64_t& out, Ctx& c, uint64_t max, std::string_view type) {
  if (v.is_null()) return false;
  if (!v.is_number()) {
    c.MismatchKind(v, type);
    return false;
  }
  const std::string& s = v.text();
  uint64_t x = 0;
  // For an unsigned type from_chars takes no minus sign, so -1 and even -0 are refused as
  // mismatches.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 10);
  if (ec != std::errc() || p != s.data() + s.size() || x > max) {
    c.Mismatch("number " + s, type);
    return false;
  }
  out = x;
  return true;
}

void DecodeRecord(const Value& v, const std::function<void(Fields&)>& bind, Ctx& c,
                  std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    c.MismatchKind(v, type);
    return;
  }
  Fields fields;
  bind(fields);
  // The loop follows the JSON members, not the bound fields. Unknown keys are skipped, fields
  // missing from the JSON keep their values, and duplicates are applied in order, so a later one
  // can overwrite an earlier one.
  for (const Member& m : v.members()) {
    const Fields::Entry* e = fields.Match(m.key);
    if (e == nullptr) continue;
    // The path holds the bound name, not the spelling in the JSON, and surrounds apply so that a
    // mismatch in a nested record names the full path.
    c.path.push_back(e->key);
    e->apply(m.value, c);
    c.path.pop_back();
    // Only a fatal error ends the loop; a saved mismatch does not.
    if (c.fatal) return;
  }
}

}  // namespace detail

// Gives keys that differ only in ASCII case the same form: id, Id and ID all become ID. The Kelvin
// sign and the long s are mapped too, as they fold to K and S. Other characters are copied
// unchanged, so é and É stay different.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  while (i < key.size()) {
    const unsigned char b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t r;
    const int n = DecodeRune(key.substr(i), &r);
    if (r == 0x212A) {
      out.push_back('K');
    } else if (r == 0x017F) {
      out.push_back('S');
    } else {
      out.append(key.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// The folded form is computed once here, so Match has to fold only the key it looks up.
void Fields::Bind(std::string_view key, Apply apply) {
  entries_.push_back(Entry{std::string(key), FoldKey(key), std::move(apply)});
}

// The function is called for null as well, since nothing here filters it out, and must handle that
// itself.
void Fields::Custom(std::string_view key, std::function<Error(const Value&)> fn) {
  Bind(key, [fn = std::move(fn)](const Value& v, detail::Ctx& c) {
    if (Error e = fn(v)) c.Stop(std::move(e));
  });
}

// All exact names are tried before a folded one, so the order of binding cannot hide an exact
// match. With id and ID bound in that order, ID finds the second and Id finds the first. The
// result points into entries_ and can be invalidated by another Bind.
const Fields::Entry* Fields::Match(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  const std::string folded = FoldKey(key);
  for (const Entry& e : entries_) {
    if (e.folded == folded) return &e;
  }
  return nullptr;
}

Error DecodeObject(const Value& v, const std::function<void(Fields&)>& bind) {
  try {
    detail::Ctx c;
    detail::DecodeRecord(v, bind, c, "object");
    // A fatal error takes precedence over an earlier saved mismatch. Fields decoded before either
    // error keep their new values, so a caller that gets an error may hold a partly filled record.
    return c.fatal ? c.fatal : c.saved;
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace orvane::base::json
