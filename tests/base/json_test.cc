/*
 * Pins the JSON layer to the behaviour of Go's encoding/json: which input decodes, what is left in
 * the record, and the exact wording of each error checked. Most decoding tests go through two
 * helpers that decode text into a small configuration record, returning either the record or the
 * error message. Parser tests look at the value tree itself, including its depth limit, and feed
 * it seeded random text that is also compared with nlohmann. The rest cover untyped numbers and
 * maps, a custom codec that can stop a decode, and the escaping, indenting and key folding
 * helpers. Tests share no state, but several decode repeatedly into one record, so the order of
 * calls inside them matters.
 */
#include "internal/base/json.h"
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane::base {
namespace {

using json::Value;

// A small record shaped like the join configuration.
struct MeshdPin {
  std::string downloadBase;
  std::map<std::string, std::string> sha256;
  ORVANE_JSON_FIELDS(MeshdPin, Req("downloadBase", &Self::downloadBase), Req("sha256", &Self::sha256));
};

// The scalar members have fixed defaults, so a test can tell a member that was never set (0,
// false, empty) from one that was decoded.
struct Config {
  std::string claimDocPath;
  std::string nodeDir;
  int64_t linkWaitAttempts = 0;
  bool enabled = false;
  std::vector<std::string> list;
  // Optional, so that a missing or null record can be told from one that is present but empty.
  std::optional<MeshdPin> meshd;
  ORVANE_JSON_FIELDS(Config, Req("claimDocPath", &Self::claimDocPath), Req("nodeDir", &Self::nodeDir),
                     Req("linkWaitAttempts", &Self::linkWaitAttempts), Req("enabled", &Self::enabled),
                     Req("list", &Self::list), Req("meshd", &Self::meshd));
};

// The start record is taken by value and serves as both target and result: members the text does
// not name keep the caller's values, and the caller's own record is untouched. A failed decode is
// reported but does not end the test, so the caller goes on with whatever was decoded.
Config decodeOK(std::string_view text, Config start = {}) {
  Error err = json::Decode(text, start);
  EXPECT_FALSE(err) << text << " -> " << err.message();
  return start;
}

// Decodes into a fresh record and keeps only the message, for tests that compare the wording and
// not the record.
std::string decodeErr(std::string_view text) {
  Config c;
  Error err = json::Decode(text, c);
  EXPECT_TRUE(err) << text;
  return err.message();
}

// The unknown member carries 1e400, which no double can hold. The decode must still succeed, so a
// skipped value has to be well formed but is not range checked.
TEST(JSONDecode, FullRecord) {
  Config c = decodeOK(R"({
    "claimDocPath": "/srv/claim.json",
    "linkWaitAttempts": 7,
    "enabled": true,
    "list": ["a", "b"],
    "meshd": {"downloadBase": "https://dl.example", "sha256": {"x86_64": "aa", "aarch64": "bb"}},
    "unknown": {"deep": [1, 2, {"x": null}], "big": 1e400}
  })");
  EXPECT_EQ(c.claimDocPath, "/srv/claim.json");
  EXPECT_EQ(c.linkWaitAttempts, 7);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.list, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.meshd.has_value());
  EXPECT_EQ(c.meshd->downloadBase, "https://dl.example");
  EXPECT_EQ(c.meshd->sha256, (std::map<std::string, std::string>{{"aarch64", "bb"}, {"x86_64", "aa"}}));
}

TEST(JSONDecode, CaseInsensitiveMatching) {
  EXPECT_EQ(decodeOK(R"({"LINKWAITATTEMPTS":3})").linkWaitAttempts, 3);
  EXPECT_EQ(decodeOK(R"({"linkwaitattempts":3})").linkWaitAttempts, 3);
  // U+212A KELVIN SIGN folds with k, U+017F LONG S with s.
  EXPECT_EQ(decodeOK("{\"lin\u212aWaitAttempts\":5}").linkWaitAttempts, 5);
  // The rest of the key is in upper case here, so the Kelvin sign has to fold together with
  // ordinary ASCII case changes.
  EXPECT_EQ(decodeOK("{\"LIN\u212aWAITATTEMPTS\":5}").linkWaitAttempts, 5);
  EXPECT_EQ(decodeOK("{\"li\u017ft\":[\"x\"]}").list, std::vector<std::string>{"x"});
  // Folding applies to the keys of a nested record too: a long s followed by HA256 finds sha256.
  Config c = decodeOK("{\"meshd\":{\"\u017fHA256\":{\"x86_64\":\"aa\"}}}");
  ASSERT_TRUE(c.meshd);
  EXPECT_EQ(c.meshd->sha256.at("x86_64"), "aa");
  // Dotted and dotless i do not fold with ASCII i in Go's simple folding.
  EXPECT_EQ(decodeOK("{\"l\u0131nkWaitAttempts\":5}").linkWaitAttempts, 0);
  // The 0 is the member's default. The key counts as unknown, which is not an error, so the value
  // 5 is dropped silently.
  EXPECT_EQ(decodeOK("{\"L\u0130NKWAITATTEMPTS\":5}").linkWaitAttempts, 0);
  // Not a prefix or other near match.
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempt":5,"linkWaitAttemptsX":6})").linkWaitAttempts, 0);
}

// Position in the document decides, not closeness of spelling: in the second case the exact key
// sets 4 and the folded key after it overwrites that with 3.
TEST(JSONDecode, BothSpellingsLastWins) {
  EXPECT_EQ(decodeOK(R"({"linkwaitattempts":3,"linkWaitAttempts":4})").linkWaitAttempts, 4);
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempts":4,"linkwaitattempts":3})").linkWaitAttempts, 3);
}

TEST(JSONDecode, ExactMatchPreferred) {
  struct Two {
    std::string lower, upper;
    ORVANE_JSON_FIELDS(Two, Req("name", &Self::lower), Req("NAME", &Self::upper));
  };
  Two t;
  // "NAME" and "name" each reach their own field by exact match. "Name" equals neither but folds
  // equal to both, so it goes to the field declared first and replaces the "l" stored a moment
  // earlier. Matching by folding alone would have sent "NAME" to lower as well and left upper
  // empty.
  ASSERT_FALSE(json::Decode(R"({"NAME":"u","name":"l","Name":"first"})", t));
  EXPECT_EQ(t.upper, "u");
  EXPECT_EQ(t.lower, "first");  // no exact match: the first field that folds equal
}

TEST(JSONDecode, DuplicatesLastWins) {
  EXPECT_EQ(decodeOK(R"({"nodeDir":"a","nodeDir":"b"})").nodeDir, "b");
  // A repeated list replaces the earlier one; nothing is appended, and no tail of the longer list
  // (b, c) survives.
  EXPECT_EQ(decodeOK(R"({"list":["a","b","c"],"list":["x"]})").list, std::vector<std::string>{"x"});
  EXPECT_EQ(decodeOK(R"({"list":["a","b"],"list":[]})").list, std::vector<std::string>{});
}

TEST(JSONDecode, DuplicateObjectsMerge) {
  // The second object decodes into the record the first one made, so downloadBase stays although
  // the second does not name it, and sha256 gains a key.
  Config c = decodeOK(R"({"meshd":{"downloadBase":"https://a","sha256":{"x86_64":"1"}},
                          "meshd":{"sha256":{"aarch64":"2"}}})");
  ASSERT_TRUE(c.meshd);
  EXPECT_EQ(c.meshd->downloadBase, "https://a");
  EXPECT_EQ(c.meshd->sha256, (std::map<std::string, std::string>{{"aarch64", "2"}, {"x86_64", "1"}}));
  c = decodeOK(R"({"meshd":{"downloadBase":"https://a"},"meshd":{"downloadBase":"https://b"}})");
  EXPECT_EQ(c.meshd->downloadBase, "https://b");
  // A later null resets the optional record; a later object starts afresh.
  c = decodeOK(R"({"meshd":{"downloadBase":"https://a"},"meshd":null})");
  EXPECT_FALSE(c.meshd);
  c = decodeOK(R"({"meshd":{"downloadBase":"https://a"},"meshd":null,"meshd":{"sha256":{}}})");
  ASSERT_TRUE(c.meshd);
  EXPECT_EQ(c.meshd->downloadBase, "");
  // Maps merge too; a null map member resets the map.
  c = decodeOK(R"({"meshd":{"sha256":{"a":"1","b":"2"},"sha256":{"b":"3"}}})");
  EXPECT_EQ(c.meshd->sha256, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  // The null empties only the map; the record holding it stays present, or the next line could not
  // reach through it.
  c = decodeOK(R"({"meshd":{"sha256":{"a":"1"},"sha256":null}})");
  EXPECT_TRUE(c.meshd->sha256.empty());
}

TEST(JSONDecode, NullCases) {
  // Each value set here differs from its default, so that a member left alone and a member reset
  // give different results.
  Config start;
  start.claimDocPath = "/keep";
  start.linkWaitAttempts = 9;
  start.enabled = true;
  start.list = {"keep"};
  start.meshd = MeshdPin{"https://keep", {}};
  // For a string, a number or a bool, null means no change. Lists and optional records, decoded
  // next, are emptied by it instead.
  Config c = decodeOK(R"({"claimDocPath":null,"linkWaitAttempts":null,"enabled":null})", start);
  EXPECT_EQ(c.claimDocPath, "/keep");
  EXPECT_EQ(c.linkWaitAttempts, 9);
  EXPECT_TRUE(c.enabled);
  // This starts from the same values again, because the decode above worked on a copy of start.
  c = decodeOK(R"({"list":null,"meshd":null})", start);
  EXPECT_TRUE(c.list.empty());
  EXPECT_FALSE(c.meshd);
  // The whole document null: no change, no error.
  c = decodeOK("null", start);
  EXPECT_EQ(c.claimDocPath, "/keep");
  EXPECT_TRUE(c.meshd);
  c = decodeOK(" \t\r\nnull\n", start);
  EXPECT_EQ(c.linkWaitAttempts, 9);
  // A null list element is the zero value.
  EXPECT_EQ(decodeOK(R"({"list":["a",null]})").list, (std::vector<std::string>{"a", ""}));
  // A null map element too.
  c = decodeOK(R"({"meshd":{"sha256":{"x86_64":null}}})");
  // at() throws for a missing key, so this also shows that the null element was inserted and not
  // skipped.
  EXPECT_EQ(c.meshd->sha256.at("x86_64"), "");
  // An empty object is a complete, empty record.
  c = decodeOK("{}", start);
  EXPECT_EQ(c.nodeDir, start.nodeDir);
}

TEST(JSONDecode, OptionalListsAndMaps) {
  struct Rec {
    std::optional<std::vector<std::string>> list;
    std::optional<std::map<std::string, int64_t>> counts;
    ORVANE_JSON_FIELDS(Rec, Req("list", &Self::list), Req("counts", &Self::counts));
  };
  // One record is used for all four decodes, so each step starts from what the last one left: both
  // absent, then both present and empty, then the list reset while the map fills, then the map
  // reset as well.
  Rec r;
  ASSERT_FALSE(json::Decode(R"({})", r));
  EXPECT_FALSE(r.list);
  EXPECT_FALSE(r.counts);
  ASSERT_FALSE(json::Decode(R"({"list":[],"counts":{}})", r));
  ASSERT_TRUE(r.list);
  EXPECT_TRUE(r.list->empty());
  ASSERT_TRUE(r.counts);
  // The list is present at this point, which gives its null something to reset.
  ASSERT_FALSE(json::Decode(R"({"list":null,"counts":{"a":1,"b":-2}})", r));
  EXPECT_FALSE(r.list);
  EXPECT_EQ(*r.counts, (std::map<std::string, int64_t>{{"a", 1}, {"b", -2}}));
  ASSERT_FALSE(json::Decode(R"({"counts":null})", r));
  EXPECT_FALSE(r.counts);
}

TEST(JSONDecode, WrongKinds) {
  EXPECT_EQ(decodeErr(R"({"linkWaitAttempts":"3"})"),
            "json: cannot unmarshal string into field linkWaitAttempts of type int64");
  EXPECT_EQ(decodeErr(R"({"enabled":"true"})"), "json: cannot unmarshal string into field enabled of type bool");
  EXPECT_EQ(decodeErr(R"({"list":"a"})"), "json: cannot unmarshal string into field list of type []string");
  EXPECT_EQ(decodeErr(R"({"claimDocPath":5})"),
            "json: cannot unmarshal number into field claimDocPath of type string");
  EXPECT_EQ(decodeErr(R"({"claimDocPath":{}})"),
            "json: cannot unmarshal object into field claimDocPath of type string");
  EXPECT_EQ(decodeErr(R"({"claimDocPath":[]})"),
            "json: cannot unmarshal array into field claimDocPath of type string");
  EXPECT_EQ(decodeErr(R"({"meshd":"x"})"), "json: cannot unmarshal string into field meshd of type object");
  // The path to a nested member is joined with dots, and the type is written as Go spells it.
  EXPECT_EQ(decodeErr(R"({"meshd":{"sha256":[]}})"),
            "json: cannot unmarshal array into field meshd.sha256 of type map[string]string");
  // For a bad map element the path stops at the map without naming the key x86_64, and the type is
  // that of the element, not of the map. List elements follow the same rule below.
  EXPECT_EQ(decodeErr(R"({"meshd":{"sha256":{"x86_64":1}}})"),
            "json: cannot unmarshal number into field meshd.sha256 of type string");
  EXPECT_EQ(decodeErr(R"({"list":[1]})"), "json: cannot unmarshal number into field list of type string");
  // The document must be an object (or null).
  EXPECT_EQ(decodeErr("[]"), "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(decodeErr("\"x\""), "json: cannot unmarshal string into value of type object");
  EXPECT_EQ(decodeErr("5"), "json: cannot unmarshal number into value of type object");
  EXPECT_EQ(decodeErr("true"), "json: cannot unmarshal bool into value of type object");

  // Decoding goes on after a wrong kind; the first error is returned.
  Config c;
  // The string for linkWaitAttempts gives the first error, which is the one returned; the error
  // for enabled is the second and is not reported. The duplicate linkWaitAttempts at the end still
  // stores its 4.
  Error err = json::Decode(R"({"linkWaitAttempts":"x","enabled":"y","nodeDir":"/n","linkWaitAttempts":4})", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into field linkWaitAttempts of type int64");
  EXPECT_EQ(c.nodeDir, "/n");
  EXPECT_EQ(c.linkWaitAttempts, 4);
  EXPECT_FALSE(c.enabled);
}

TEST(JSONDecode, IntegerRange) {
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempts":-0})").linkWaitAttempts, 0);
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempts":-5})").linkWaitAttempts, -5);
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempts":9223372036854775807})").linkWaitAttempts, INT64_MAX);
  EXPECT_EQ(decodeOK(R"({"linkWaitAttempts":-9223372036854775808})").linkWaitAttempts, INT64_MIN);
  // Two groups are refused: literals with a fraction or exponent, even when the value is whole
  // (1e3 is 1000), and integers beyond either end of the range, by as little as one
  // (9223372036854775808).
  for (const char* lit : {"1.0", "1.5", "1e3", "1E3", "9223372036854775808", "-9223372036854775809",
                          "100000000000000000000000000000", "0.0", "-0.0", "1e400"}) {
    Config c;
    // A marker value, to show that a refused literal leaves the member as it was.
    c.linkWaitAttempts = 42;
    Error err = json::Decode(std::string(R"({"linkWaitAttempts":)") + lit + "}", c);
    ASSERT_TRUE(err) << lit;
    // A number that does not fit is quoted as it was written in the document. A number given to a
    // member of another kind, such as a string, is reported without its digits.
    EXPECT_EQ(err.message(), std::string("json: cannot unmarshal number ") + lit +
                                 " into field linkWaitAttempts of type int64");
    EXPECT_EQ(c.linkWaitAttempts, 42) << lit;
  }
}

TEST(JSONDecode, OtherNumberKinds) {
  struct Nums {
    int32_t i32 = 0;
    uint64_t u64 = 0;
    uint8_t u8 = 0;
    double d = 0;
    ORVANE_JSON_FIELDS(Nums, Req("i32", &Self::i32), Req("u64", &Self::u64), Req("u8", &Self::u8),
                       Req("d", &Self::d));
  };
  Nums n;
  // Each integer sits on a limit of its type; the literals one step outside are refused below. An
  // exponent, refused for integers, is fine for a double.
  ASSERT_FALSE(json::Decode(R"({"i32":-2147483648,"u64":18446744073709551615,"u8":255,"d":1.5e3})", n));
  EXPECT_EQ(n.i32, INT32_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  EXPECT_EQ(n.u8, 255);
  EXPECT_EQ(n.d, 1500.0);
  EXPECT_EQ(json::Decode(R"({"i32":2147483648})", n).message(),
            "json: cannot unmarshal number 2147483648 into field i32 of type int32");
  EXPECT_EQ(json::Decode(R"({"u8":256})", n).message(),
            "json: cannot unmarshal number 256 into field u8 of type uint8");
  // Minus zero is refused for an unsigned member because of its sign, though its value is zero; a
  // signed member takes it as 0.
  EXPECT_EQ(json::Decode(R"({"u64":-0})", n).message(),
            "json: cannot unmarshal number -0 into field u64 of type uint64");
  EXPECT_EQ(json::Decode(R"({"d":1e400})", n).message(),
            "json: cannot unmarshal number 1e400 into field d of type float64");
  ASSERT_FALSE(json::Decode(R"({"d":1e-400})", n));  // underflow is not an error in Go
  EXPECT_EQ(n.d, 0.0);
  ASSERT_FALSE(json::Decode(R"({"d":-0})", n));
  // Comparing with 0.0 would not do, since -0.0 == 0.0 holds; only the sign bit shows that the
  // minus was kept.
  EXPECT_TRUE(std::signbit(n.d));
}

TEST(JSONDecode, Strings) {
  Config c = decodeOK(R"({"nodeDir":"a\"b\\c\/d\b\f\n\r\t\u00e9\u0000x"})");
  // The length is given because the text contains a NUL, where a plain C string would end. It is
  // 16 bytes: seven up to d, five control characters, two for U+00E9, the NUL and the x.
  EXPECT_EQ(c.nodeDir, std::string("a\"b\\c/d\b\f\n\r\t\u00e9\0x", 16));
  // Surrogate pairs join; lone surrogates become U+FFFD.
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\ud83d\ude00"})").nodeDir, "\U0001F600");
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\ud800"})").nodeDir, "\ufffd");
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\udc00x"})").nodeDir, "\ufffdx");
  // The escape after the lone high surrogate is not a low one, so it is not swallowed as half of a
  // pair and still yields its own A.
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\ud800\u0041"})").nodeDir, "\ufffdA");
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\ud800\ud800\udc00"})").nodeDir, "\ufffd\U00010000");
  EXPECT_EQ(decodeOK(R"({"nodeDir":"\udc00\ud800"})").nodeDir, "\ufffd\ufffd");
  // Invalid UTF-8 inside strings: one U+FFFD per bad byte.
  EXPECT_EQ(decodeOK("{\"nodeDir\":\"a\xff" "b\"}").nodeDir, "a\ufffd" "b");
  // These are the first two bytes of a three-byte character. Each gets its own replacement, not
  // one for the whole broken sequence.
  EXPECT_EQ(decodeOK("{\"nodeDir\":\"\xe2\x82\"}").nodeDir, "\ufffd\ufffd");
  // This is U+D800 written as three bytes. UTF-8 does not allow surrogates, so all three bytes
  // count as bad.
  EXPECT_EQ(decodeOK("{\"nodeDir\":\"\xed\xa0\x80\"}").nodeDir, "\ufffd\ufffd\ufffd");
  // An overlong two-byte form of the slash must not decode to a slash.
  EXPECT_EQ(decodeOK("{\"nodeDir\":\"\xc0\xaf\"}").nodeDir, "\ufffd\ufffd");
  // Valid UTF-8 and DEL pass through.
  EXPECT_EQ(decodeOK("{\"nodeDir\":\"\u65e5\U0001F600\x7f\ufffd\"}").nodeDir, "\u65e5\U0001F600\x7f\ufffd");
  // Keys too: an invalid byte in a key is U+FFFD, so it matches nothing here.
  EXPECT_EQ(decodeOK("{\"nodeDir\xff\":\"x\"}").nodeDir, "");
}

TEST(JSONParse, SyntaxErrors) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL inside its text.
    std::string in;
    std::string err;
  };
  // Input that ends inside an open object, array or string, or before a value begins, gives
  // "unexpected end", but input that ends inside a literal or number is reported as a space at
  // that point, as for "tru" and "1.". A bad byte above ASCII is shown as the character with that
  // code, so 0xEF appears as U+00EF.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":\"x", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"[tx]", "invalid character 'x' in literal true (expecting 'r')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"False", "invalid character 'F' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\0b\"", 5), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\xff", "invalid character '\u00ff' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"// c\n{}", "invalid character '/' looking for beginning of value"},
      {"\x0c{}", "invalid character '\\f' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<Value> r = json::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  // The syntax check comes before any type check.
  EXPECT_EQ(decodeErr(R"({"linkWaitAttempts":"x"} x)"), "invalid character 'x' after top-level value");
  // Decode passes on the parser's own message, with no prefix added.
  EXPECT_EQ(decodeErr(""), "unexpected end of JSON input");
  EXPECT_EQ(decodeErr("\xef\xbb\xbf{}"), "invalid character '\u00ef' looking for beginning of value");
}

// The tree keeps what a typed decode would lose: number literals as written, such as the trailing
// zero of 1.50, member order, and duplicate keys as separate members.
TEST(JSONParse, TreeInDocumentOrder) {
  Result<Value> r = json::Parse(R"( {"b":1.50,"a":[true,false,null,"s",-0,1e400,12345678901234567890123],
                                      "b":{"x":{}} , "":""} )");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Value& v = *r;
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[0].value.text(), "1.50");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "b");
  EXPECT_EQ(v.members()[3].key, "");
  const Value& a = v.members()[1].value;
  ASSERT_EQ(a.items().size(), 7u);
  EXPECT_TRUE(a.items()[0].is_bool() && a.items()[0].boolean());
  EXPECT_TRUE(a.items()[1].is_bool() && !a.items()[1].boolean());
  EXPECT_TRUE(a.items()[2].is_null());
  EXPECT_EQ(a.items()[3].text(), "s");
  EXPECT_EQ(a.items()[4].text(), "-0");
  EXPECT_EQ(a.items()[5].text(), "1e400");
  EXPECT_EQ(a.items()[6].text(), "12345678901234567890123");
  // Find gives the last duplicate, as Go's maps keep it.
  ASSERT_NE(v.Find("b"), nullptr);
  // The first b is the number 1.50 and the last is an object, so the kind alone shows which one
  // was found.
  EXPECT_TRUE(v.Find("b")->is_object());
  // Lookup in the tree is by exact key; the folding used for record members does not apply.
  EXPECT_EQ(v.Find("B"), nullptr);
  // Scalars at the top level.
  EXPECT_EQ(json::Parse("  \"x\" ")->text(), "x");
  EXPECT_EQ(json::Parse("0")->text(), "0");
  EXPECT_TRUE(json::Parse("null")->is_null());
  EXPECT_TRUE(json::Parse("[]")->is_array());
  // Copies and comparisons.
  Value copy = v;
  EXPECT_TRUE(copy == v);
  // Changes the literal -0 to 0 in the copy only. The comparison that follows fails if the two
  // trees share storage, and also if numbers are compared by value and not by text.
  copy.members()[1].value.items()[4] = Value::Number("0");
  EXPECT_FALSE(copy == v);
}

// Repeats open, then inner, then close, so that depth 2 with brackets and an empty inner gives
// [[]].
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONParse, DeepNesting) {
  // None of these brackets is closed, yet the error is about depth: the limit is applied while
  // reading, before the end of the input is reached.
  EXPECT_EQ(json::Parse(std::string(100000, '[')).error().message(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(json::Parse(nested(json::kMaxDepth + 1, "[", "", "]")).error().message(),
            "invalid character '[' exceeded max depth");
  EXPECT_EQ(json::Parse(nested(json::kMaxDepth + 1, "{\"a\":", "1", "}")).error().message(),
            "invalid character '{' exceeded max depth");
  // Exactly kMaxDepth levels are allowed; the cases above go one level further and fail.
  Result<Value> deep = json::Parse(nested(json::kMaxDepth, "[", "", "]"));
  ASSERT_TRUE(deep.ok()) << deep.error().message();
  Result<Value> objs = json::Parse(nested(json::kMaxDepth, "{\"a\":", "1", "}"));
  ASSERT_TRUE(objs.ok());
  // Copy, compare, assign and destroy without recursion.
  Value copy = *objs;
  EXPECT_TRUE(copy == *objs);
  copy = *deep;
  EXPECT_TRUE(copy == *deep);
  // An unknown deep member is ignored by a record decode.
  Config c = decodeOK("{\"x\":" + nested(json::kMaxDepth - 1, "[", "", "]") + ",\"nodeDir\":\"/n\"}");
  EXPECT_EQ(c.nodeDir, "/n");
  // A value built by hand far deeper than the parser allows is still safe.
  Value v = Value::Array();
  // Each pass wraps the tree so far in one more array, handing it on with std::move instead of
  // asking for a copy. The end of the test then destroys both this tree and its copy at that
  // depth.
  for (int i = 0; i < 200000; ++i) {
    Value outer = Value::Array();
    outer.Append(std::move(v));
    v = std::move(outer);
  }
  Value v2 = v;
  EXPECT_TRUE(v2 == v);
}

TEST(JSONParse, JunkNeverCrashes) {
  // With a fixed seed the same inputs come up on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Besides the characters of the grammar, it has a byte that is invalid in UTF-8, the two bytes
  // of U+00E9 and the three of an encoded surrogate, so that random picks produce whole and broken
  // sequences.
  const std::string alphabet = "{}[]:,\"\\/ \t\r\n0123456789-+.eEtrufalsn\xff\xc3\xa9\xed\xa0\x80u";
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) {
      // Every third string is made of arbitrary bytes; the others draw on the alphabet, which gets
      // deeper into the grammar.
      s.push_back(n % 3 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()]);
    }
    Result<Value> r = json::Parse(s);
    if (r.ok()) ++accepted;
    if (!r.ok()) {
      // Junk has to be refused with an ordinary message; one that contains the word "internal"
      // fails the test.
      ASSERT_EQ(r.error().message().find("internal"), std::string::npos) << r.error().message();
    }
    Config c;
    (void)json::Decode(s, c);
  }
  // Mutations of a valid document.
  const std::string doc =
      R"({"claimDocPath":"/a","linkWaitAttempts":3,"list":["x",null],"meshd":{"downloadBase":"https://h","sha256":{"x86_64":"ab"}},"u":[1.5e3,-0,true,false,null,"\u00e9\ud800"]})";
  ASSERT_TRUE(json::Parse(doc).ok());
  for (int n = 0; n < 20000; ++n) {
    std::string s = doc;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The size cannot reach zero here: at most three edits are made, and each removes no more
      // than one character from a long document.
      const size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[pos] = static_cast<char>(rng() & 0xFF); break;
        case 1: s.erase(pos, 1); break;
        default: s.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    Result<Value> r = json::Parse(s);
    if (r.ok()) ++accepted;
    if (!r.ok()) {
      ASSERT_EQ(r.error().message().find("internal"), std::string::npos) << r.error().message();
    }
    Config c;
    (void)json::Decode(s, c);
  }
  // Counts both loops. Zero would mean that no input ever got past the syntax check, leaving the
  // success path unvisited by the random text.
  EXPECT_GT(accepted, 0);
}

// On ASCII text without surrogate escapes Go's grammar and nlohmann's agree,
// except that nlohmann refuses numbers beyond a double, which Go accepts.
TEST(JSONParse, AgreesWithNlohmannOnASCII) {
  std::mt19937 rng(777);
  // Holds u and the digits but no d, and the escape of a surrogate starts with d after the u, so
  // the two parsers' differing treatment of surrogates cannot come up.
  const std::string alphabet = "{}[]:,\"\\/ \t\n0123456789-+.eEtrufalsnbx";
  int agree_ok = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    const bool ours = json::Parse(s).ok();
    const bool theirs = nlohmann::json::accept(s);
    if (theirs) {
      // Whatever nlohmann accepts must be accepted here too; the other direction has the one
      // exception checked below.
      EXPECT_TRUE(ours) << s;
      ++agree_ok;
    } else if (ours) {
      // Only a number that overflows a double may explain it.
      EXPECT_TRUE(json::CheckUntyped(*json::Parse(s))) << s;
    }
  }
  // Guards against a comparison that passes only because nearly all the random strings were
  // invalid for both parsers.
  EXPECT_GT(agree_ok, 100);
}

TEST(JSONUntyped, NumbersAndMaps) {
  EXPECT_EQ(*json::NumberToDouble(Value::Number("6443")), 6443.0);
  EXPECT_EQ(*json::NumberToDouble(Value::Number("2.5")), 2.5);
  // This is 2^53 + 1, which a double cannot hold; it lies halfway between two neighbours and
  // rounds to the even one, ending in 2.
  EXPECT_EQ(*json::NumberToDouble(Value::Number("9007199254740993")), 9007199254740992.0);
  EXPECT_TRUE(std::signbit(*json::NumberToDouble(Value::Number("-0"))));
  EXPECT_EQ(*json::NumberToDouble(Value::Number("1e-400")), 0.0);
  EXPECT_EQ(json::NumberToDouble(Value::Number("1e400")).error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // A string of digits is not a number; there is no conversion by content.
  EXPECT_FALSE(json::NumberToDouble(Value::String("1")).ok());

  Result<Value> doc = json::Parse(R"({"a":1,"b":{"c":[2,"x"]},"a":"last"})");
  ASSERT_TRUE(doc.ok());
  Result<std::map<std::string, Value>> m = json::DecodeUntypedObject(*doc);
  ASSERT_TRUE(m.ok());
  // Three members give two entries: the later "a" replaces the first in the map, although the tree
  // keeps both.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a").text(), "last");
  EXPECT_EQ(m->at("b").Find("c")->items()[0].text(), "2");

  EXPECT_TRUE(json::DecodeUntypedObject(*json::Parse("null"))->empty());
  EXPECT_EQ(json::DecodeUntypedObject(*json::Parse("[]")).error().message(),
            "json: cannot unmarshal array into Go value of type map[string]interface {}");
  // The whole tree is checked, not just the top level, and in document order: the error names the
  // nested 1e400 and not the 2e400 after it.
  EXPECT_EQ(json::DecodeUntypedObject(*json::Parse(R"({"a":[1,{"b":1e400}],"c":2e400})")).error().message(),
            "json: cannot unmarshal number 1e400 into Go value of type float64");
  // The check returns an error, so false means that all numbers fit: 1e308 is still within a
  // double, while -1e309 in the next case is not.
  EXPECT_FALSE(json::CheckUntyped(*json::Parse(R"([1,2.5,-0,1e308])")));
  EXPECT_TRUE(json::CheckUntyped(*json::Parse(R"([1,[[-1e309]]])")));
}

// A custom codec (Go's UnmarshalJSON) whose error stops the decoding.
struct TokenTypeCodec {
  static std::string Name() { return "TokenType"; }
  static void Decode(const Value& v, int& out, json::DecodeState& c) {
    if (v.is_string() && v.text() == "service") {
      out = 1;
    } else if (v.is_number() && v.text().size() == 1) {
      // In parsed text a number literal of one character can only be a digit, so this subtraction
      // gives its value: "7" becomes 7. Longer literals such as "12" or "-1" fall through to the
      // error.
      out = v.text()[0] - '0';
    } else {
      c.Stop(Error::New("unknown token type " + Quote(v.text())));
    }
  }
  // Appends to what out already holds. It writes the number and not the name, so a member read
  // from "service" is written as 1.
  static void Encode(std::string& out, int t) { out += std::to_string(t); }
  static bool Empty(int t) { return t == 0; }
};

TEST(JSONDecode, TimesRawCustomAndRecordLists) {
  struct Item {
    std::string name;
    int64_t n = 0;
    ORVANE_JSON_FIELDS(Item, Req("name", &Self::name), Req("n", &Self::n));
  };
  struct Rec {
    SysTime at{};
    Value raw;
    int tokenType = 0;
    // In the decode below, the second element names no n and so keeps the default of 0.
    std::vector<Item> items;
    std::map<std::string, Item> byName;
    Item one;
    ORVANE_JSON_FIELDS(Rec, Req("at", &Self::at), Req("raw", &Self::raw),
                       Custom<TokenTypeCodec>("token_type", &Self::tokenType), Req("items", &Self::items),
                       Req("by_name", &Self::byName), Req("one", &Self::one));
  };
  Rec r;
  ASSERT_FALSE(json::Decode(R"({"at":"2025-01-02T03:04:05.12Z","raw":{"k":[1,"x"]},"token_type":"service",
      "items":[{"name":"a","n":1},{"name":"b"}],"by_name":{"x":{"n":5}},"one":{"name":"o"},"one":{"n":2}})",
                            r));
  EXPECT_EQ(FormatRFC3339Nano(r.at), "2025-01-02T03:04:05.12Z");
  EXPECT_EQ(r.raw, *json::Parse(R"({"k":[1,"x"]})"));
  EXPECT_EQ(r.tokenType, 1);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "a");
  EXPECT_EQ(r.items[1].name, "b");
  EXPECT_EQ(r.byName.at("x").n, 5);
  EXPECT_EQ(r.one.name, "o");  // a record held by value merges duplicates
  EXPECT_EQ(r.one.n, 2);

  // The first "at" sets Go's zero time and the null after it must leave that in place. For the raw
  // value null is real content, and replaces the object stored by the previous decode.
  ASSERT_FALSE(json::Decode(R"({"at":"0001-01-01T00:00:00Z","raw":null,"at":null})", r));
  EXPECT_TRUE(IsGoZeroTime(r.at));
  EXPECT_TRUE(r.raw.is_null());

  // An Unmarshaler's error stops the decoding and wins over a type error.
  r = Rec();
  // The type error for items comes first but only gets noted, and decoding goes on. The codec then
  // stops it, its error is the one returned, and "one" is never reached, which is why its name
  // stays empty.
  Error err = json::Decode(R"({"items":"x","token_type":"bogus","one":{"name":"late"}})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown token type \"bogus\"");
  EXPECT_EQ(r.one.name, "");
  EXPECT_EQ(json::Decode(R"({"at":5})", r).message(), "Time.UnmarshalJSON: input is not a JSON string");
  // The time has no zone, which RFC 3339 requires.
  EXPECT_TRUE(json::Decode(R"({"at":"2025-01-02T03:04:05"})", r));
}

TEST(JSONEncode, StringEscapes) {
  EXPECT_EQ(json::EncodeString(""), R"("")");
  EXPECT_EQ(json::EncodeString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json::EncodeString("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  // The length is passed because the first byte is a NUL, which would otherwise make the string
  // empty.
  EXPECT_EQ(json::EncodeString(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")");
  EXPECT_EQ(json::EncodeString("<a>&"), R"("\u003ca\u003e\u0026")");
  // Both separators are valid unescaped in JSON, but older JavaScript treats them as line ends, so
  // Go escapes them.
  EXPECT_EQ(json::EncodeString("\u2028\u2029"), R"("\u2028\u2029")");
  EXPECT_EQ(json::EncodeString("a\xff" "b"), R"("a\ufffdb")");
  // The slash, DEL and valid text beyond ASCII are written as they are.
  EXPECT_EQ(json::EncodeString("/\x7f\u00e9\U0001F600"), "\"/\x7f\u00e9\U0001F600\"");
}

TEST(JSONEncode, IndentAsMarshalIndent) {
  struct Case {
    const char *compact, *indented;
  } cases[] = {
      {"1", "1"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"([[1,2],{"k":null}])", "[\n  [\n    1,\n    2\n  ],\n  {\n    \"k\": null\n  }\n]"},
      // Brackets, commas, colons and escaped quotes inside strings are text.
      {R"({"a,:{[":"x\"],:{"})", "{\n  \"a,:{[\": \"x\\\"],:{\"\n}"},
      {R"(["\\",{}])", "[\n  \"\\\\\",\n  {}\n]"},
  };
  for (const Case& c : cases) {
    // Empty arrays and objects must stay closed up on one line at any depth, while filled ones put
    // each element on a line of its own.
    EXPECT_EQ(json::Indent(c.compact, "  "), c.indented) << c.compact;
  }
}

TEST(JSONEncode, HTMLEscapesOverAnotherEncodersText) {
  // What another encoder leaves raw inside strings, turned into Go's form;
  // a lone 0xE2 or a different three-byte character stays as it is.
  const std::string lineSep = "\xE2\x80\xA8", paraSep = "\xE2\x80\xA9", euro = "\xE2\x82\xAC";
  EXPECT_EQ(json::EscapeHTMLLikeGo(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(json::EscapeHTMLLikeGo("\"" + lineSep + paraSep + euro + "\""), "\"\\u2028\\u2029" + euro + "\"");
  EXPECT_EQ(json::EscapeHTMLLikeGo("\"\xE2\""), "\"\xE2\"");
  // The text ends after the first two bytes of a possible separator, so the look ahead for the
  // third must stop at the end of the input.
  EXPECT_EQ(json::EscapeHTMLLikeGo("\"\xE2\x80"), "\"\xE2\x80");
}

// ASCII letters fold to upper case, and the Kelvin sign and long s to K and S. Other characters
// need not change: U+00E9 stays in lower case.
TEST(JSONDecode, FoldKey) {
  EXPECT_EQ(json::FoldKey("linkWaitAttempts"), "LINKWAITATTEMPTS");
  EXPECT_EQ(json::FoldKey("\u212a\u017f"), "KS");
  EXPECT_EQ(json::FoldKey("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace orvane::base
