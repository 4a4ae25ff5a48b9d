// The JSON value type: see json_value.h.
#include "internal/base/json_value.h"

#include <algorithm>
#include <utility>

namespace orvane::base::json {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only when k holds a number outside the enumerators.
  return "value";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(literal);
  return v;
}

Value Value::Integer(int64_t i) { return Number(std::to_string(i)); }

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

// An initializer_list gives only const access to its elements, so the members are deep-copied
// here, not moved.
Value Value::Object(std::initializer_list<Member> members) {
  Value v = Object();
  v.members_.assign(members.begin(), members.end());
  return v;
}

Value Value::Strings(const std::vector<std::string>& items) {
  Value v = Array();
  v.items_.reserve(items.size());
  for (const std::string& s : items) v.items_.push_back(String(s));
  return v;
}

namespace {
// Keeps leaves out of the work lists below. An empty array or object counts as a leaf too.
bool HasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }
}  // namespace

Value::Value(const Value& o) : kind_(o.kind_), bool_(o.bool_), text_(o.text_) {
  // Deep copy with an explicit work list instead of recursion. Each
  // destination list is filled completely before pointers into it are kept.
  std::vector<std::pair<const Value*, Value*>> work;
  // Each pair names a source and a destination whose kind, flag and text are already set, so only
  // the child lists remain to be filled. For the root, the initializer list above has set them.
  work.emplace_back(&o, this);
  // Copies all but the children. The copy constructor in its place would bring the recursion back.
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

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before *this changes, so o may be a descendant of *this, and an
    // allocation failure leaves *this as it was.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The old children die in `old`, whose destructor does not recurse.
    Value old(std::move(*this));
    // o may live inside the children of *this. Their buffers now belong to `old`, which dies at
    // the end of this block, so reading o is still valid here.
    kind_ = o.kind_;
    bool_ = o.bool_;
    text_ = std::move(o.text_);
    items_ = std::move(o.items_);
    members_ = std::move(o.members_);
    o.items_.clear();
    o.members_.clear();
  }
  return *this;
}

Value::~Value() {
  // Ends the chain: leaves and drained values return here without allocating.
  if (items_.empty() && members_.empty()) return;
  // Move every descendant into a flat list before it dies, so that no
  // destructor below this one has children of its own.
  std::vector<Value> pending;
  // Moves out the children that have children of their own. The clear() calls then destroy only
  // leaves and emptied shells, whose destructors return at once.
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
    // For [[[1]]] the first drain queues [[1]], draining that queues [1], and draining [1] queues
    // nothing. Each v dies with both lists empty, so the call depth stays constant.
    Value v = std::move(pending.back());
    pending.pop_back();
    drain(v);
  }
}

const Value* Value::Find(std::string_view key) const {
  // Walks backwards so that the first hit is the last duplicate: {"a":1,"a":2} gives the 2. The
  // pointer leads into members_, so an Append that moves the list invalidates it.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string Value::StringMember(std::string_view key) const {
  const Value* m = Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

namespace {
// Grows a list built up one element at a time by at least 16, so that a
// reply's members are not all moved at 1, 2, 4 and 8.
template <class T>
void MakeRoom(std::vector<T>& v) {
  // Capacity goes from 0 to 16, then 32, then 64, so appending stays amortized constant.
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.size()));
}
}  // namespace

// v is a separate object, so a copy of an element of this same list stays valid when MakeRoom
// moves the buffer.
void Value::Append(Value v) {
  MakeRoom(items_);
  items_.push_back(std::move(v));
}

void Value::Append(std::string key, Value v) {
  MakeRoom(members_);
  members_.push_back(Member{std::move(key), std::move(v)});
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // The sizes are compared before the loops below, which index both lists with x's size.
    if (x->kind_ != y->kind_ || x->bool_ != y->bool_ || x->text_ != y->text_ ||
        x->items_.size() != y->items_.size() || x->members_.size() != y->members_.size()) {
      return false;
    }
    for (size_t i = 0; i < x->items_.size(); ++i) work.emplace_back(&x->items_[i], &y->items_[i]);
    for (size_t i = 0; i < x->members_.size(); ++i) {
      // Keys are matched by position, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
      if (x->members_[i].key != y->members_[i].key) return false;
      work.emplace_back(&x->members_[i].value, &y->members_[i].value);
    }
  }
  return true;
}
}  // namespace orvane::base::json
