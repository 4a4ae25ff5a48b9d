// The JSON layer with Go's rules: parsing, the untyped view and decoding into
// records of every field kind. A parsed document written out again must parse
// to the same value, a decoded record written with its table must read back
// to the same bytes, a decoded time must read back as the same instant, and
// reading a record straight from the text must match reading it from the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/rfc3339.h"

namespace json = orvane::base::json;
using orvane::base::SysTime;

namespace {

struct Inner {
  std::string name;
  std::map<std::string, int32_t> counts;
  ORVANE_JSON_FIELDS(Inner, Req("name", &Self::name), Req("counts", &Self::counts));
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
  ORVANE_JSON_FIELDS(Record, Req("text", &Self::text), Req("flag", &Self::flag), Req("big", &Self::big),
                     Req("small", &Self::small), Req("real", &Self::real), Req("single", &Self::single),
                     Req("when", &Self::when), Req("raw", &Self::raw), Req("list", &Self::list),
                     Req("maybeList", &Self::maybeList), Req("table", &Self::table), Req("inner", &Self::inner),
                     Req("inners", &Self::inners), Req("byName", &Self::byName));
};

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

    // Written as Go writes a map, it reads back and writing it so again
    // changes nothing: every object is sorted, each key once.
    const std::string sorted = json::CompactSorted(*doc);
    orvane::base::Result<json::Value> back = json::Parse(sorted);
    if (!back.ok() || json::Compact(*back) != sorted || json::CompactSorted(*back) != sorted) std::abort();
  }

  Record r;
  const orvane::base::Error err = json::Decode(in, r);
  // Read straight from the text or through the tree: the same outcome,
  // the same record.
  Record tree;
  if (err.message() != json::DecodeTree(in, tree).message() || json::Encode(r) != json::Encode(tree)) {
    std::abort();
  }
  if (!err) {
    // Both round trips hold when the time's year in UTC has the four digits
    // the format holds (an offset can move year 0000 or 9999 out of them,
    // as in Go).
    const std::string when = orvane::base::FormatRFC3339Nano(r.when);
    if (when.size() > 4 && when[4] == '-' && when[0] != '-') {
      // The record written with its table reads back to the same bytes.
      const std::string written = json::Encode(r);
      Record back;
      if (json::Decode(written, back) || json::Encode(back) != written) std::abort();
      // The time written in RFC 3339 with nanoseconds reads back unchanged.
      Record timeBack;
      if (!orvane::base::IsGoZeroTime(r.when) &&
          (json::Decode("{\"when\":" + json::EncodeString(when) + "}", timeBack) || timeBack.when != r.when)) {
        std::abort();
      }
    }
  }
  return 0;
}
