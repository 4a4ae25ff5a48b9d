#include "internal/plugin/fields.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/plugin/gotext.h"

namespace orvane::plugin {
namespace {

using base::Error;
using base::Result;

// A number in literal form is kept as a binary value with this subtype;
// nothing else in a parsed request can be binary.
constexpr std::uint64_t kLiteralSubtype = 0x4E;

Json MakeLiteral(const std::string& text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kLiteralSubtype);
}

bool IsLiteral(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kLiteralSubtype;
}

// The literal text of a number, from either form.
std::optional<std::string> NumberText(const Json& v) {
  if (IsLiteral(v)) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return v.dump();
  return std::nullopt;
}

std::string GoTypeName(const Json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "json.Number";
}

Error Unconvertible(std::string_view want, const Json& v) {
  return Error::New("'' expected type '" + std::string(want) + "', got unconvertible type '" +
                    GoTypeName(v) + "'");
}

Result<std::string> ToText(const Json& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return std::string(v.get<bool>() ? "1" : "0");
  if (auto n = NumberText(v)) return *n;
  return Unconvertible("string", v);
}

Result<int64_t> ToInt(const Json& v, std::string_view kindName) {
  if (v.is_null()) return int64_t{0};
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  std::optional<std::string> text = NumberText(v);
  if (!text && v.is_string()) {
    text = v.get<std::string>();
    if (text->empty()) return int64_t{0};
  }
  if (!text) return Unconvertible(kindName, v);
  auto n = gotext::ParseInt(*text);
  if (!n.ok()) {
    return Error::New("'' cannot parse value as '" + std::string(kindName) +
                      "': strconv.ParseInt: " + n.error().message());
  }
  return *n;
}

Result<bool> ToBool(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  std::optional<std::string> text = NumberText(v);
  if (!text && v.is_string()) {
    text = v.get<std::string>();
    if (text->empty()) return false;
  }
  if (!text) return Unconvertible("bool", v);
  auto b = gotext::ParseBool(*text);
  if (!b.ok()) return Error::New("'' cannot parse value as 'bool': strconv.ParseBool: invalid syntax");
  return *b;
}

const Error kDurationOverflow =
    Error::New("multiplication of durations resulted in overflow, one operand may be too large");

// Whole seconds, truncated toward zero.
Result<int64_t> ToSeconds(const Json& v) {
  std::optional<std::string> text = NumberText(v);
  if (!text && v.is_string()) text = v.get<std::string>();
  if (!text) return Error::New("could not parse duration from input");
  const std::string& s = *text;
  if (s.empty()) return int64_t{0};
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (auto secs = gotext::ParseDecimal(s); secs.ok()) {
    if (*secs > kMaxSeconds || *secs < -kMaxSeconds) return kDurationOverflow;
    return *secs;
  }
  if (s.back() == 'd') {
    auto days = gotext::ParseDecimal(std::string_view(s).substr(0, s.size() - 1));
    if (!days.ok()) return days.error();
    if (*days > kMaxSeconds / 86400 || *days < -kMaxSeconds / 86400) return kDurationOverflow;
    return *days * 86400;
  }
  auto ns = gotext::ParseDuration(s);
  if (!ns.ok()) return ns.error();
  return *ns / 1000000000;
}

Result<std::vector<std::string>> ToStrings(const Json& v, bool splitCommas) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const Json& e : v) {
      auto t = ToText(e);
      if (!t.ok()) return t.error();
      out.push_back(gotext::TrimSpace(*t));
    }
    return out;
  }
  if (v.is_object()) return Unconvertible("string", v);
  auto t = ToText(v);
  if (!t.ok()) return t.error();
  if (t->empty()) return out;
  if (!splitCommas || !v.is_string()) {
    out.push_back(gotext::TrimSpace(*t));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = t->find(',', start);
    out.push_back(gotext::TrimSpace(std::string_view(*t).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<double> ToFloat(const Json& v) {
  if (v.is_null()) return 0.0;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  std::optional<std::string> text = NumberText(v);
  if (!text && v.is_string()) text = v.get<std::string>();
  if (!text) return Unconvertible("float64", v);
  char* end = nullptr;
  double d = std::strtod(text->c_str(), &end);
  if (text->empty() || end != text->c_str() + text->size()) {
    return Error::New("'' cannot parse value as 'float64': strconv.ParseFloat: invalid syntax");
  }
  return d;
}

}  // namespace

std::string_view FieldKindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::LowercaseString: return "lowercase string";
    case FieldKind::NameString: return "name string";
    case FieldKind::Int: return "int";
    case FieldKind::Int64: return "int64";
    case FieldKind::Bool: return "bool";
    case FieldKind::Duration: return "duration (sec)";
    case FieldKind::SignedDuration: return "signed duration (sec)";
    case FieldKind::CommaStringSlice: return "slice";
    case FieldKind::StringSlice: return "slice";
    case FieldKind::CommaIntSlice: return "slice";
    case FieldKind::Map: return "map";
    case FieldKind::KVPairs: return "keypair";
    case FieldKind::Float: return "float";
  }
  return "unknown";
}

bool IsGenericName(std::string_view text) {
  static const RE2 kName(kGenericNamePattern);
  return RE2::FullMatch(text, kName);
}

Result<Json> ConvertField(FieldKind kind, const Json& v) {
  switch (kind) {
    case FieldKind::String:
    case FieldKind::LowercaseString:
    case FieldKind::NameString: {
      auto t = ToText(v);
      if (!t.ok()) return t.error();
      std::string s = std::move(*t);
      if (kind == FieldKind::LowercaseString) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (kind == FieldKind::NameString) {
        if (!IsGenericName(s)) return Error::New("field does not match the formatting rules");
      }
      return Json(std::move(s));
    }
    case FieldKind::Int:
    case FieldKind::Int64: {
      auto n = ToInt(v, kind == FieldKind::Int ? "int" : "int64");
      if (!n.ok()) return n.error();
      return Json(*n);
    }
    case FieldKind::Bool: {
      auto b = ToBool(v);
      if (!b.ok()) return b.error();
      return Json(*b);
    }
    case FieldKind::Duration:
    case FieldKind::SignedDuration: {
      if (v.is_null()) return Json(0);
      auto secs = ToSeconds(v);
      if (!secs.ok()) return secs.error();
      if (kind == FieldKind::Duration && *secs < 0) {
        return Error::New("cannot provide negative value '" + std::to_string(*secs) + "'");
      }
      return Json(*secs);
    }
    case FieldKind::CommaStringSlice:
    case FieldKind::StringSlice: {
      auto list = ToStrings(v, kind == FieldKind::CommaStringSlice);
      if (!list.ok()) return list.error();
      return Json(*list);
    }
    case FieldKind::CommaIntSlice: {
      Json out = Json::array();
      if (v.is_null()) return out;
      std::vector<Json> items;
      if (v.is_array()) {
        items.assign(v.begin(), v.end());
      } else if (v.is_string()) {
        auto parts = ToStrings(v, true);
        if (!parts.ok()) return parts.error();
        for (auto& p : *parts) items.emplace_back(p);
      } else {
        items.push_back(v);
      }
      for (const Json& item : items) {
        auto n = ToInt(item, "int");
        if (!n.ok()) return n.error();
        out.push_back(*n);
      }
      return out;
    }
    case FieldKind::Map: {
      if (v.is_null()) return Json::object();
      if (!v.is_object()) return Error::New("'' expected a map, got '" + GoTypeName(v) + "'");
      return PlainJson(v);
    }
    case FieldKind::KVPairs: {
      Json out = Json::object();
      if (v.is_null()) return out;
      if (v.is_object()) {
        for (const auto& [k, val] : v.items()) {
          auto t = ToText(val);
          if (!t.ok()) return t.error();
          out[k] = *t;
        }
        return out;
      }
      auto list = ToStrings(v, false);
      if (!list.ok()) return list.error();
      for (const auto& item : *list) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) return Error::New("invalid key pair " + gotext::Quote(item));
        out[item.substr(0, eq)] = item.substr(eq + 1);
      }
      return out;
    }
    case FieldKind::Float: {
      auto d = ToFloat(v);
      if (!d.ok()) return d.error();
      return Json(*d);
    }
  }
  return Error::New("unknown field type");
}

Result<FieldData> FieldData::Convert(const FieldSchemas* schema, const Json& input) {
  FieldData fd;
  fd.schema_ = schema;
  if (!input.is_object() || schema == nullptr) return fd;
  for (const auto& [name, value] : input.items()) {
    auto it = schema->find(name);
    if (it == schema->end()) continue;
    // A null duration counts as absent.
    if (value.is_null() && (it->second.kind == FieldKind::Duration ||
                            it->second.kind == FieldKind::SignedDuration)) {
      continue;
    }
    auto converted = ConvertField(it->second.kind, value);
    if (!converted.ok()) {
      return Error::Wrap("error converting input for field " + gotext::Quote(name) + ": ",
                         converted.error());
    }
    fd.values_[name] = std::move(*converted);
  }
  return fd;
}

FieldData FieldData::Unconverted(const FieldSchemas* schema) {
  FieldData fd;
  fd.schema_ = schema;
  return fd;
}

Json FieldData::get(const std::string& name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  if (schema_ == nullptr) return nullptr;
  auto s = schema_->find(name);
  if (s == schema_->end()) return nullptr;
  if (!s->second.defaultValue.is_null()) {
    auto converted = ConvertField(s->second.kind, s->second.defaultValue);
    if (converted.ok()) return *converted;
  }
  auto zero = ConvertField(s->second.kind, nullptr);
  return zero.ok() ? *zero : Json();
}

std::string FieldData::getString(const std::string& name) const {
  Json v = get(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t FieldData::getInt(const std::string& name) const {
  Json v = get(name);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

bool FieldData::getBool(const std::string& name) const {
  Json v = get(name);
  return v.is_boolean() && v.get<bool>();
}

Seconds FieldData::getDuration(const std::string& name) const {
  Json v = get(name);
  return Seconds(v.is_number_integer() ? v.get<int64_t>() : 0);
}

std::vector<std::string> FieldData::getStrings(const std::string& name) const {
  std::vector<std::string> out;
  Json v = get(name);
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

// Builds a DOM from SAX events, keeping numbers' literal text.
class LiteralSax : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(MakeLiteral(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override {
    return add(MakeLiteral(std::to_string(v)));
  }
  bool number_float(number_float_t, const string_t& s) override { return add(MakeLiteral(s)); }
  bool string(string_t& v) override { return add(v); }
  bool binary(binary_t& v) override { return add(Json::binary(v)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[key_];  // a repeated key: the last value wins
    slot = std::move(v);
    return &slot;
  }
  bool add(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> ParseLiteralJson(std::string_view text) {
  LiteralSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!ok) return Error::New("invalid JSON in request data");
  return std::move(sax.root);
}

Json PlainJson(const Json& v) {
  if (IsLiteral(v)) {
    const auto& b = v.get_binary();
    std::string text(b.begin(), b.end());
    Json n = Json::parse(text, nullptr, false);
    return n.is_discarded() ? Json(text) : n;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(PlainJson(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) out[k] = PlainJson(e);
    return out;
  }
  return v;
}

}  // namespace orvane::plugin
