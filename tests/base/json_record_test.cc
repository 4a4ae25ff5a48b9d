// The record table: one declaration drives writing (table order, left-out
// empty members, Go's forms of every kind) and reading (Go's rules, through
// embedded records and custom codecs too).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace orvane::base::json {
namespace {

using namespace std::chrono_literals;

enum class Level { Low, High };

// A custom codec: the level as a name; anything else stops the decoding.
struct LevelCodec {
  static std::string Name() { return "Level"; }
  // A failure leaves out unchanged and calls Stop, whose error outranks a type error already
  // recorded: text 5 followed by level "middle" reports "unknown level".
  static void Decode(const Value& v, Level& out, DecodeState& c) {
    if (v.is_string() && (v.text() == "low" || v.text() == "high")) {
      out = v.text() == "low" ? Level::Low : Level::High;
      return;
    }
    c.Stop(Error::New("unknown level"));
  }
  static void Encode(std::string& out, Level l) { out += l == Level::Low ? "\"low\"" : "\"high\""; }
  // Low counts as empty, yet the zero record still writes "level":"low", because Rec binds the
  // member with Custom, which does not leave it out.
  static bool Empty(Level l) { return l == Level::Low; }
};

struct Inner {
  std::string Name;
  int32_t N = 0;
  bool operator==(const Inner&) const = default;
  // A zero n is left out, an empty name is not: {"in", 0} gives {"name":"in"} and {"", 4} gives
  // {"name":"","n":4}.
  ORVANE_JSON_FIELDS(Inner, Req("name", &Self::Name), Opt("n", &Self::N));
};

struct Params {
  int64_t A = 0;
  bool B = false;
  bool operator==(const Params&) const = default;
  ORVANE_JSON_FIELDS(Params, Req("a", &Self::A), Req("b", &Self::B));
};

struct Rec {
  // Embedded, so its members a and b appear directly in Rec's object, ahead of text, with no key
  // for P.
  Params P;
  std::string Text;
  std::string Skip;
  bool Flag = false;
  int64_t Count = 0;
  double Real = 0;
  std::chrono::nanoseconds TTL{0};
  SysTime When = kGoZeroTime;
  SysTime Maybe = kGoZeroTime;
  Value Raw;
  std::vector<std::string> List;
  // Differs from List when empty: List writes [], this writes null.
  std::vector<std::string> Nulled;
  // Unset writes null and an engaged but empty list writes [], so the two states survive a round
  // trip.
  std::optional<std::vector<std::string>> MaybeList;
  std::map<std::string, int64_t> Table;
  // Under Opt the test is whether a value is held, so false is written and only an unset member is
  // left out.
  std::optional<bool> Tri;
  Inner In;
  std::optional<Inner> MaybeIn;
  std::vector<Inner> Ins;
  Level L = Level::Low;
  bool operator==(const Rec&) const = default;
  ORVANE_JSON_FIELDS(Rec, Embed(&Self::P), Req("text", &Self::Text), Opt("skip", &Self::Skip),
                     Opt("flag", &Self::Flag), Opt("count", &Self::Count), Opt("real", &Self::Real),
                     Req("ttl", &Self::TTL), Req("when", &Self::When), Opt("maybe", &Self::Maybe),
                     Req("raw", &Self::Raw), Req("list", &Self::List), NullIfEmpty("nulled", &Self::Nulled),
                     Req("maybeList", &Self::MaybeList), Req("table", &Self::Table), Opt("tri", &Self::Tri),
                     Opt("in", &Self::In), Opt("maybeIn", &Self::MaybeIn), Opt("ins", &Self::Ins),
                     Custom<LevelCodec>("level", &Self::L));
};

SysTime at(std::string_view text) {
  SysTime t;
  EXPECT_TRUE(ParseRFC3339(text, &t)) << text;
  return t;
}

// Sets every member, so the writer leaves no member of Rec out. It is also the starting record of
// the reading cases, where a member that the JSON does not name must keep its value.
Rec full() {
  Rec r;
  r.P = {-7, true};
  // Holds characters that must be escaped on output: HTML marks, quotes, a newline and U+2028,
  // given here as its three UTF-8 bytes.
  r.Text = "a<b>&\"c\"\n\xE2\x80\xA8";
  r.Skip = "s";
  r.Flag = true;
  r.Count = 9223372036854775807;
  r.Real = 2.5;
  r.TTL = 90s;
  r.When = at("2025-01-02T03:04:05.120Z");
  r.Maybe = at("2025-01-02T03:04:05Z");
  // The spacing is dropped on output but number texts survive: 1.50 and -0 are not normalised. The
  // "<" inside is still escaped.
  r.Raw = *Parse(R"( { "k" : [1.50, -0, "<"], "z":null } )");
  r.List = {"x", ""};
  r.Nulled = {"n"};
  r.MaybeList = std::vector<std::string>{};
  // Keys are written in byte order, so B (0x42) comes before a (0x61) whatever the insertion
  // order.
  r.Table = {{"b", 2}, {"B", 1}, {"a", 3}};
  r.Tri = false;
  r.In = {"in", 0};
  r.MaybeIn = Inner{"", 4};
  r.Ins = {{"i1", 1}, {"i2", 0}};
  r.L = Level::High;
  return r;
}

TEST(JSONRecord, WritesInTableOrderLeavingOutEmptyMembers) {
  const struct {
    const char* name;
    Rec rec;
    std::string text;
  } cases[] = {
      {"zero record", Rec{},
       R"({"a":0,"b":false,"text":"","ttl":0,"when":"0001-01-01T00:00:00Z","raw":null,"list":[],)"
       R"("nulled":null,"maybeList":null,"table":{},"level":"low"})"},
      {"every member set", full(),
       R"({"a":-7,"b":true,"text":"a\u003cb\u003e\u0026\"c\"\n\u2028","skip":"s","flag":true,)"
       R"("count":9223372036854775807,"real":2.5,"ttl":90000000000,"when":"2025-01-02T03:04:05.12Z",)"
       R"("maybe":"2025-01-02T03:04:05Z","raw":{"k":[1.50,-0,"\u003c"],"z":null},"list":["x",""],)"
       R"("nulled":["n"],"maybeList":[],"table":{"B":1,"a":3,"b":2},"tri":false,"in":{"name":"in"},)"
       R"("maybeIn":{"name":"","n":4},"ins":[{"name":"i1","n":1},{"name":"i2"}],"level":"high"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.rec), c.text);
    Rec back;
    const Error err = Decode(c.text, back);
    ASSERT_TRUE(err.ok()) << err.message();
    // Writing the decoded record again must reproduce the text, so members that were left out have
    // to read back as empty.
    EXPECT_EQ(Encode(back), c.text);
  }
}

TEST(JSONRecord, ReadsWithGosRules) {
  const struct {
    const char* name;
    const char* text;
    // Edits a copy of full() into the expected record, so each case states only what its JSON
    // should change.
    std::function<void(Rec&)> want;
  } cases[] = {
      {"embedded members and folded keys", R"({"A":5,"TEXT":"x","Level":"high"})",
       [](Rec& r) {
         r.P.A = 5;
         r.Text = "x";
         r.L = Level::High;
       }},
      {"the later spelling wins", R"({"text":"a","TEXT":"b"})", [](Rec& r) { r.Text = "b"; }},
      {"null keeps scalars and records, empties lists and maps",
       R"({"text":null,"in":null,"list":null,"table":null,"maybeIn":null})",
       [](Rec& r) {
         // text and in are null in this case too but keep their values, so they are not listed.
         r.List.clear();
         r.Table.clear();
         r.MaybeIn.reset();
       }},
      {"a list reuses its elements, a map keeps other keys", R"({"ins":[{"n":8}],"table":{"c":4}})",
       [](Rec& r) {
         // The list shrinks from two elements to one, and the first keeps its old name: {"i1", 1}
         // with n set to 8 becomes {"i1", 8}.
         r.Ins = {{"i1", 8}};
         r.Table["c"] = 4;
       }},
      {"an object merges into a record", R"({"in":{"n":2},"maybeIn":{"name":"m"}})",
       [](Rec& r) {
         r.In.N = 2;
         // MaybeIn already holds {"", 4}, so only the name changes and N stays 4.
         r.MaybeIn->Name = "m";
       }},
      {"unknown members are skipped", R"({"other":{"deep":[1,{"x":null}]}})", [](Rec&) {}},
      {"a null document changes nothing", "null", [](Rec&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec got = full();
    const Error err = Decode(c.text, got);
    ASSERT_TRUE(err.ok()) << err.message();
    Rec want = full();
    c.want(want);
    EXPECT_EQ(Encode(got), Encode(want));
  }
}

TEST(JSONRecord, ReadingErrors) {
  const struct {
    const char* text;
    // Paths join JSON keys with dots and carry no list index or map key. For a bad element the
    // type is that of the element, int64 for table; for a bad container it is that of the
    // container. The first type error wins unless a codec stops the decoding.
    const char* message;
  } cases[] = {
      {R"({"a":"1"})", "json: cannot unmarshal string into field a of type int64"},
      {R"({"ins":[{"n":"x"}]})", "json: cannot unmarshal string into field ins.n of type int32"},
      {R"({"ttl":1.5})", "json: cannot unmarshal number 1.5 into field ttl of type int64"},
      {R"({"list":{}})", "json: cannot unmarshal object into field list of type []string"},
      {R"({"maybeList":[1]})", "json: cannot unmarshal number into field maybeList of type string"},
      {R"({"table":{"a":true}})", "json: cannot unmarshal bool into field table of type int64"},
      {R"({"in":[]})", "json: cannot unmarshal array into field in of type object"},
      {R"({"when":1})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"level":"middle","text":5})", "unknown level"},
      {R"({"text":5,"level":"middle"})", "unknown level"},
      {R"({"text":5,"a":"x"})", "json: cannot unmarshal number into field text of type string"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rec r;
    EXPECT_EQ(Decode(c.text, r).message(), c.message);
  }
}

// Random documents with the table's keys (in other cases too), every kind
// of value in every place, escapes and invalid UTF-8 in strings, and with
// bytes changed, dropped or doubled.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string Make() {
    std::string out;
    Object(out, 0);
    if (Pick(4) == 0) Mutate(out);
    return out;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n\t ", "\r"};
    out += kSpaces[Pick(6)];
  }

  void Key(std::string& out) {
    static const char* kKeys[] = {"a", "B", "text", "TEXT", "Text", "skip", "flag", "count", "real",
                                  "ttl", "when", "maybe", "raw", "list", "nulled", "maybeList",
                                  "MAYBELIST", "table", "tri", "in", "In", "maybeIn", "ins", "name",
                                  "n", "N", "level", "other", "t\\u0065xt", "\\u212a", "\xC3\xA9"};
    out += '"';
    out += kKeys[Pick(std::size(kKeys))];
    out += '"';
  }

  void String(std::string& out) {
    static const char* kStrings[] = {"", "x", "low", "high", "2025-01-02T03:04:05Z", "2025-13-02T03:04:05Z",
                                     "a\\\"b", "\\u00e9\\ud83d\\ude00", "\\ud800", "\xFF\xC3\xA9",
                                     "\\n\\/", "1"};
    out += '"';
    out += kStrings[Pick(std::size(kStrings))];
    out += '"';
  }

  void Value(std::string& out, int depth) {
    static const char* kScalars[] = {"null", "true", "false", "0", "-1", "1.5", "1e3", "9223372036854775808",
                                     "-0", "2147483648", "-2147483649", "90000000000",
                                     "-9223372036854775808", "123456789012345678", "1234567890123456789",
                                     "1E2", "0.0"};
    const size_t kind = Pick(depth > 3 ? 2 : 4);
    if (kind == 0) {
      out += kScalars[Pick(std::size(kScalars))];
    } else if (kind == 1) {
      String(out);
    } else if (kind == 2) {
      Object(out, depth + 1);
    } else {
      out += '[';
      const size_t n = Pick(4);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        Space(out);
        Value(out, depth + 1);
        Space(out);
      }
      out += ']';
    }
  }

  void Object(std::string& out, int depth) {
    out += '{';
    const size_t n = Pick(depth == 0 ? 8 : 4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      Space(out);
      Key(out);
      Space(out);
      out += ':';
      Space(out);
      Value(out, depth);
      Space(out);
    }
    out += '}';
  }

  void Mutate(std::string& s) {
    static const char kBytes[] = "{}[],:\"\\ 0-.eEtfnu\x01\x80";
    const size_t at = Pick(s.size() + 1);
    switch (Pick(4)) {
      case 0: s.insert(at, 1, kBytes[Pick(sizeof kBytes - 1)]); break;
      case 1: if (at < s.size()) s.erase(at, 1); break;
      case 2: if (at < s.size()) s[at] = kBytes[Pick(sizeof kBytes - 1)]; break;
      default: s.resize(at); break;
    }
  }

  std::mt19937 rng_;
};

TEST(JSONRecord, ReadingFromTheTextMatchesReadingTheTree) {
  DocumentMaker maker(31);
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.Make();
    Rec direct = full();
    Rec tree = full();
    const Error a = Decode(text, direct);
    const Error b = DecodeTree(text, tree);
    ASSERT_EQ(a.message(), b.message()) << text;
    ASSERT_EQ(Encode(direct), Encode(tree)) << text;
    if (a.ok()) ++decoded;
  }
  // Both outcomes are well represented.
  EXPECT_GT(decoded, 2000);
  EXPECT_LT(decoded, 18000);
}

TEST(JSONEncode, NumbersAndRawValues) {
  const struct {
    double d;
    const char* text;
  } floats[] = {
      {0, "0"},          {2.5, "2.5"},          {-0.1, "-0.1"},        {123456789, "123456789"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"},  {0.1 + 0.2, "0.30000000000000004"},
  };
  // Nonzero values use plain digits from 1e-6 up to just below 1e21 and the exponent form outside
  // that, without zero padding: 1e-7, not 1e-07.
  for (const auto& f : floats) {
    std::string out;
    AppendFloat(out, f.d, false);
    EXPECT_EQ(out, f.text) << f.d;
  }
  // Deeper than Go's parser allows: built by hand, written without recursion.
  Value v = Value::Array();
  // Moving v into outer avoids copying the growing tree on each turn. The first array plus 50000
  // wrappers make the 50001 brackets expected below.
  for (int i = 0; i < 50000; ++i) {
    Value outer = Value::Array();
    outer.Append(std::move(v));
    v = std::move(outer);
  }
  // EXPECT_TRUE on the comparison keeps a failure from printing both strings of 100002 characters.
  EXPECT_TRUE(Compact(v) == std::string(50001, '[') + std::string(50001, ']'));
}

}  // namespace
}  // namespace orvane::base::json
