// A JSON value as the Go-rule parser gives it and the encoder writes it:
// objects keep their members in document order (duplicates included) and
// numbers keep their literal text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
const char* KindName(Kind k);

struct Member;

// One JSON value. Copying, comparing and destroying never recurse, so any
// depth is safe.
class Value {
 public:
  Value() = default;  // null
  static Value Bool(bool b);
  static Value Number(std::string literal);  // the literal is not checked
  static Value Integer(int64_t i);           // in decimal
  static Value String(std::string s);
  static Value Array();
  static Value Object();
  // An object of these members, in this order.
  static Value Object(std::initializer_list<Member> members);
  // An array of these strings.
  static Value Strings(const std::vector<std::string>& items);

  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Bool: its value (false for other kinds).
  bool boolean() const { return bool_; }
  // String: the decoded text. Number: the literal as written ("1.50",
  // "-0", "1e400"). Empty for other kinds.
  const std::string& text() const { return text_; }
  // Array: the elements (empty for other kinds).
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Object: the members in document order (empty for other kinds).
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Object: the value of the last member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
  }
  // Object: the text of that member when it is a string, else "".
  std::string StringMember(std::string_view key) const;

  // Appends to an array / object (the kind must already be Array / Object).
  void Append(Value v);
  void Append(std::string key, Value v);

  // Structural equality (members compared in order, number literals as text).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace orvane::base::json
