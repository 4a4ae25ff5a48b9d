// The JSON layer with Go's rules: parsing, the untyped view and decoding into
// records of every field kind. A parsed document written out again must parse
// to the same value, and a decoded time must read back as the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace json = orvane::base::json;
using orvane::base::SysTime;

namespace {

struct Inner {
  std::string name;
  std::map<std::string, int32_t> counts;
};

struct Record {
  std::string text;
  bool flag = false;
  int64_t big = 0;
  uint8_t small = 0;
  double real = 0;
  float single = 0;
  SysTime when = orvane::base::kGoZeroTime;
  json::Value raw;
  std::vector<std::string> list;
  std::optional<std::vector<int16_t>> maybeList;
  std::map<std::string, std::string> table;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::map<std::string, Inner> byName;
};

void bindInner(json::Fields& f, Inner& r) {
  f.Add("name", &r.name);
  f.Add("counts", &r.counts);
}

void bindRecord(json::Fields& f, Record& r) {
  f.Add("text", &r.text);
  f.Add("flag", &r.flag);
  f.Add("big", &r.big);
  f.Add("small", &r.small);
  f.Add("real", &r.real);
  f.Add("single", &r.single);
  f.Add("when", &r.when);
  f.Add("raw", &r.raw);
  f.Add("list", &r.list);
  f.Add("maybeList", &r.maybeList);
  f.Add("table", &r.table);
  f.Add("inner", &r.inner, bindInner);
  f.Add("inners", &r.inners, bindInner);
  f.Add("byName", &r.byName, bindInner);
}

// Writes a value back as JSON text with the layer's own string form.
void write(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null:
      out += "null";
      return;
    case json::Kind::Bool:
      out += v.boolean() ? "true" : "false";
      return;
    case json::Kind::Number:
      out += v.text();
      return;
    case json::Kind::String:
      out += json::EncodeString(v.text());
      return;
    case json::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        write(v.items()[i], out);
      }
      out += ']';
      return;
    case json::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        out += json::EncodeString(v.members()[i].key);
        out += ':';
        write(v.members()[i].value, out);
      }
      out += '}';
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  orvane::base::Result<json::Value> doc = json::Parse(in);
  if (doc.ok()) {
    std::string again;
    write(*doc, again);
    orvane::base::Result<json::Value> reparsed = json::Parse(again);
    if (!reparsed.ok() || !(*reparsed == *doc)) std::abort();

    (void)json::CheckUntyped(*doc);
    (void)json::DecodeUntypedObject(*doc);
    if (doc->is_number()) (void)json::NumberToDouble(*doc);
    (void)json::EscapeHTMLLikeGo(again);
  }

  Record r;
  if (!json::Decode(in, r, bindRecord) && !orvane::base::IsGoZeroTime(r.when)) {
    // The time written in RFC 3339 with nanoseconds reads back unchanged,
    // when its year in UTC has the four digits the format holds (an offset
    // can move year 0000 or 9999 out of them, as in Go).
    const std::string when = orvane::base::FormatRFC3339Nano(r.when);
    Record back;
    if (when.size() > 4 && when[4] == '-' && when[0] != '-' &&
        (json::Decode("{\"when\":" + json::EncodeString(when) + "}", back, bindRecord) || back.when != r.when)) {
      std::abort();
    }
  }
  return 0;
}
