// The JSON text a reply carries to the host: a handler's data and a
// sign-in's internal data are written as a Go plugin writes its maps (keys
// sorted, the last of a repeated key, Go's string escapes), and internal
// data sent back on renewal reads in again.
#include <gtest/gtest.h>

#include "internal/plugin/server/translate.h"

namespace orvane::plugin::server {
namespace {

using base::json::Value;

std::string dataText(const Response& r) {
  pb::HandleRequestReply reply;
  ReplyToProto(r, &reply);
  return reply.has_response() ? reply.response().data() : "(no response)";
}

TEST(ReplyText, DataIsWrittenAsGoWritesAMap) {
  Value nested = Value::Object({{"z", Value::Integer(1)}, {"a", Value::Array()}});
  struct Case {
    std::string name;
    Response response;
    std::string want;
  } cases[] = {
      {"members sorted at every depth, the last of a repeated key",
       Response::withData(Value::Object({{"b", Value::Bool(true)},
                                     {"a", Value::Number("1.50")},
                                     {"n", nested},
                                     {"b", Value::String("later")},
                                     {"k", Value::Strings({"y", "x"})},
                                     {"e", Value()}})),
       R"({"a":1.50,"b":"later","e":null,"k":["y","x"],"n":{"a":[],"z":1}})"},
      {"Go's string escapes",
       Response::withData(Value::Object(
           {{"s", Value::String("<a href=\"x\">&</a>\t\x01 \xE2\x80\xA8 \xFF \xC3\xA9")}})),
       R"({"s":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\t\u0001 \u2028 \ufffd é"})"},
      {"an error response", Response::errorResponse("bad <input>"), R"({"error":"bad \u003cinput\u003e"})"},
      {"an empty list", Response::list({}), "{}"},
      {"a list", Response::list({"b", "a"}), R"({"keys":["b","a"]})"},
      {"no data", Response::withData(Value()), "null"},
      {"a sign-in without data", Response::signIn(Auth{}), "null"},
      {"nothing", Response::nothing(), "(no response)"},
  };
  for (const Case& c : cases) EXPECT_EQ(dataText(c.response), c.want) << c.name;
}

TEST(ReplyText, InternalDataGoesOutSortedAndComesBack) {
  Auth auth;
  auth.internalData = Value::Object({{"role", Value::String("web")}, {"did", Value::String("did:plc:a&b")}});
  pb::Auth wire;
  AuthToProto(auth, &wire);
  EXPECT_EQ(wire.internal_data(), R"({"did":"did:plc:a\u0026b","role":"web"})");
  EXPECT_EQ(AuthFromProto(wire).internalData.StringMember("did"), "did:plc:a&b");

  for (const char* text : {"", "not json", "{\"a\":"}) {
    wire.set_internal_data(text);
    EXPECT_TRUE(AuthFromProto(wire).internalData.is_null()) << text;
  }
  AuthToProto(Auth{}, &wire);
  EXPECT_EQ(wire.internal_data(), "null");
}

}  // namespace
}  // namespace orvane::plugin::server
