// Field conversion by kind, with the framework's messages.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/plugin/fields.h"

namespace orvane::plugin {
namespace {

namespace json = base::json;

// One row of the conversion table. Since input is parsed as JSON, a string needs quotes of its
// own: 90 is a number, "\"90s\"" a string.
struct Case {
  FieldKind kind;
  std::string input;  // JSON text, numbers kept literally
  std::string want;   // JSON of the converted value, or the error detail
  // Decides how want is read; rows that expect an error end in false.
  bool ok = true;
};

// Carries no state of its own; each row of the table below becomes a separate test.
class ConvertTest : public testing::TestWithParam<Case> {};

// Parses the row's input, converts it to the row's kind and compares the outcome as text. The
// comparison is exact, so key order and the spelling of numbers count: 1.50 stays "1.50" inside a
// Map but becomes "1.5" as a Float.
TEST_P(ConvertTest, Converts) {
  const Case& c = GetParam();
  auto in = json::Parse(c.input);
  // Stops the test here on bad JSON, because the next line dereferences the result. The assertions
  // on got below protect its value and its error in the same way.
  ASSERT_TRUE(in.ok()) << c.input;
  auto got = ConvertField(c.kind, *in);
  if (c.ok) {
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(json::Compact(*got), c.want) << c.input;
  } else {
    // The converted value is printed only when the assertion fails, which is just when there is
    // one to print.
    ASSERT_FALSE(got.ok()) << c.input << " gave " << json::Compact(*got);
    EXPECT_EQ(got.error().message(), c.want) << c.input;
  }
}

// Durations come out in whole seconds: "1m30s" is 60 + 30 = 90 and "2d" is 2 × 86400 = 172800.
// Fractions are cut toward zero, so "1500ms" gives 1 and "-500ms" gives 0, which passes where
// "-1m" is refused as -60. Integer strings honour base prefixes, so "010" is 8 and "0x10" is 16. A
// comma list trims its parts and keeps empty ones, yet "" gives no elements and " " gives one
// empty element. Elements of a JSON array are trimmed but not split, so " a,b " stays a single
// entry.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvertTest,
    testing::Values(
        // durations
        Case{FieldKind::Duration, "90", "90"}, Case{FieldKind::Duration, "\"90s\"", "90"},
        Case{FieldKind::Duration, "\"1m30s\"", "90"}, Case{FieldKind::Duration, "\"2d\"", "172800"},
        Case{FieldKind::Duration, "\"1.5h\"", "5400"}, Case{FieldKind::Duration, "\"1500ms\"", "1"},
        Case{FieldKind::Duration, "\"-500ms\"", "0"}, Case{FieldKind::Duration, "\"\"", "0"},
        Case{FieldKind::Duration, "\"+5s\"", "5"},
        Case{FieldKind::Duration, "-5", "cannot provide negative value '-5'", false},
        Case{FieldKind::Duration, "\"-1m\"", "cannot provide negative value '-60'", false},
        Case{FieldKind::Duration, "1.5", "time: missing unit in duration \"1.5\"", false},
        Case{FieldKind::Duration, "1e3", "time: unknown unit \"e\" in duration \"1e3\"", false},
        Case{FieldKind::Duration, "\"1.5d\"", "strconv.ParseInt: parsing \"1.5\": invalid syntax", false},
        Case{FieldKind::Duration, "\"5 s\"", "time: unknown unit \" s\" in duration \"5 s\"", false},
        Case{FieldKind::Duration, "\"abc\"", "time: invalid duration \"abc\"", false},
        Case{FieldKind::Duration, "\"10000000000\"",
             "multiplication of durations resulted in overflow, one operand may be too large", false},
        Case{FieldKind::Duration, "true", "could not parse duration from input", false},
        Case{FieldKind::SignedDuration, "\"-1m\"", "-60"},
        // integers
        Case{FieldKind::Int, "\"010\"", "8"}, Case{FieldKind::Int, "\"0x10\"", "16"},
        Case{FieldKind::Int, "\"1_000\"", "1000"}, Case{FieldKind::Int, "true", "1"},
        Case{FieldKind::Int, "\"\"", "0"}, Case{FieldKind::Int, "-7", "-7"},
        Case{FieldKind::Int, "1.5", "'' cannot parse value as 'int': strconv.ParseInt: invalid syntax", false},
        Case{FieldKind::Int, "\"99999999999999999999\"",
             "'' cannot parse value as 'int': strconv.ParseInt: value out of range", false},
        Case{FieldKind::Int, "[1]", "'' expected type 'int', got unconvertible type '[]interface {}'", false},
        // booleans
        Case{FieldKind::Bool, "\"T\"", "true"}, Case{FieldKind::Bool, "\"\"", "false"},
        Case{FieldKind::Bool, "1", "true"},
        Case{FieldKind::Bool, "\"yes\"", "'' cannot parse value as 'bool': strconv.ParseBool: invalid syntax", false},
        // strings
        Case{FieldKind::String, "3600", "\"3600\""}, Case{FieldKind::String, "1.50", "\"1.50\""},
        Case{FieldKind::String, "true", "\"1\""},
        Case{FieldKind::String, "{}", "'' expected type 'string', got unconvertible type 'map[string]interface {}'", false},
        Case{FieldKind::LowercaseString, "\"MiXed\"", "\"mixed\""},
        Case{FieldKind::NameString, "\"ok-name.1\"", "\"ok-name.1\""},
        Case{FieldKind::NameString, "\"-bad\"", "field does not match the formatting rules", false},
        // lists
        Case{FieldKind::CommaStringSlice, "\"a, b,,c\"", "[\"a\",\"b\",\"\",\"c\"]"},
        Case{FieldKind::CommaStringSlice, "\"\"", "[]"},
        Case{FieldKind::CommaStringSlice, "[\" a,b \", 5, true]", "[\"a,b\",\"5\",\"1\"]"},
        Case{FieldKind::CommaStringSlice, "\" \"", "[\"\"]"},
        Case{FieldKind::StringSlice, "\"a,b\"", "[\"a,b\"]"},
        Case{FieldKind::CommaIntSlice, "\"1,2\"", "[1,2]"},
        Case{FieldKind::KVPairs, "[\"a=1\",\"b=2\"]", "{\"a\":\"1\",\"b\":\"2\"}"},
        Case{FieldKind::KVPairs, "[\"a\"]", "invalid key pair \"a\"", false},
        Case{FieldKind::KVPairs, "{\"b\":1.50,\"a\":\"x\"}", "{\"a\":\"x\",\"b\":\"1.50\"}"},
        Case{FieldKind::Map, "{\"n\":1}", "{\"n\":1}"},
        // a map as the host decodes it: each key once, the last wins, numbers as written
        Case{FieldKind::Map, "{\"b\":1.50,\"a\":1e3,\"a\":[7]}", "{\"a\":[7],\"b\":1.50}"},
        Case{FieldKind::Map, "[1]", "'' expected a map, got '[]interface {}'", false},
        // floats
        Case{FieldKind::Float, "1.50", "1.5"}, Case{FieldKind::Float, "\"2e0\"", "2"},
        Case{FieldKind::Float, "\"x\"", "'' cannot parse value as 'float64': strconv.ParseFloat: invalid syntax", false}));

// Shows that null means different things by kind: a null duration counts as not sent and falls
// back to its default, while a null integer counts as sent and converts to 0.
TEST(FieldDataTest, NullDurationIsAbsentAndDefaultsApplyOnlyWhenAbsent) {
  // A named local, since convert takes its address; being declared before fd, it also outlives it.
  FieldSchemas schema = {{"ttl", {.kind = FieldKind::Duration, .defaultValue = json::Value::String("1m")}},
                         {"n", {.kind = FieldKind::Int}}};
  // "other" is not in the schema, and its presence must not make the conversion fail.
  auto fd =
      FieldData::convert(&schema, DataMembers(*json::Parse(R"({"ttl": null, "n": null, "other": 1})")));
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(fd->has("ttl"));
  // The default "1m" is itself converted and reads as 60 seconds, although has() has just reported
  // the field as absent.
  EXPECT_EQ(fd->getDuration("ttl").count(), 60);
  EXPECT_TRUE(fd->has("n"));
  EXPECT_EQ(fd->getInt("n"), 0);
}

// Checks that a failure inside a set of fields keeps the converter's own message and puts the
// field's name in front of it.
TEST(FieldDataTest, ConversionErrorNamesTheField) {
  FieldSchemas schema = {{"ttl", {.kind = FieldKind::Duration}}};
  auto fd = FieldData::convert(&schema, DataMembers(*json::Parse(R"({"ttl": "x"})")));
  // Has to hold before error() is read on the next line.
  ASSERT_FALSE(fd.ok());
  // The part after the field name has the same form as the "abc" duration row in the table above,
  // so a change to that wording affects both tests.
  EXPECT_EQ(fd.error().message(),
            "error converting input for field \"ttl\": time: invalid duration \"x\"");
}

}  // namespace
}  // namespace orvane::plugin
