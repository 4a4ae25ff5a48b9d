// Field conversion by kind, with the framework's messages.
#include <gtest/gtest.h>

#include "internal/plugin/fields.h"

namespace orvane::plugin {
namespace {

struct Case {
  FieldKind kind;
  std::string input;  // JSON text, numbers kept literally
  std::string want;   // JSON of the converted value, or the error detail
  bool ok = true;
};

class ConvertTest : public testing::TestWithParam<Case> {};

TEST_P(ConvertTest, Converts) {
  const Case& c = GetParam();
  auto in = ParseLiteralJson(c.input);
  ASSERT_TRUE(in.ok()) << c.input;
  auto got = ConvertField(c.kind, *in);
  if (c.ok) {
    ASSERT_TRUE(got.ok()) << c.input << ": " << got.error().message();
    EXPECT_EQ(got->dump(), c.want) << c.input;
  } else {
    ASSERT_FALSE(got.ok()) << c.input << " gave " << got->dump();
    EXPECT_EQ(got.error().message(), c.want) << c.input;
  }
}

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
        Case{FieldKind::Map, "{\"n\":1}", "{\"n\":1}"}));

TEST(FieldDataTest, NullDurationIsAbsentAndDefaultsApplyOnlyWhenAbsent) {
  FieldSchemas schema = {{"ttl", {FieldKind::Duration, "", "1m", false, false}},
                         {"n", {FieldKind::Int, "", nullptr, false, false}}};
  auto in = ParseLiteralJson(R"({"ttl": null, "n": null, "other": 1})");
  ASSERT_TRUE(in.ok());
  auto fd = FieldData::Convert(&schema, *in);
  ASSERT_TRUE(fd.ok());
  EXPECT_FALSE(fd->has("ttl"));
  EXPECT_EQ(fd->getDuration("ttl").count(), 60);
  EXPECT_TRUE(fd->has("n"));
  EXPECT_EQ(fd->getInt("n"), 0);
}

TEST(FieldDataTest, ConversionErrorNamesTheField) {
  FieldSchemas schema = {{"ttl", {FieldKind::Duration, "", nullptr, false, false}}};
  auto in = ParseLiteralJson(R"({"ttl": "x"})");
  ASSERT_TRUE(in.ok());
  auto fd = FieldData::Convert(&schema, *in);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(),
            "error converting input for field \"ttl\": time: invalid duration \"x\"");
}

}  // namespace
}  // namespace orvane::plugin
