// The in-memory mount storage and the host-like call that backend tests
// rely on: both must answer as OpenBao does, or a backend that works in the
// tests fails under the real host.
#include <gtest/gtest.h>

#include "internal/plugin/testing.h"

namespace orvane::plugin {
namespace {

using testing::MemoryStorage;

const base::Context kBackground = base::Context::Background();

TEST(MemoryStorage, ListsImmediateChildrenOnly) {
  MemoryStorage s;
  for (const char* key : {"role/a", "role/b.c", "role/x/1", "role/x/2", "role/x/y/3", "roles", "config", "a..b"}) {
    ASSERT_FALSE(s.put(kBackground, key, "v")) << key;
  }
  // The prefix is plain text, not a folder name: under "role" the key "role/a" leaves "/a", which
  // is cut after its first slash to "/", while "roles" leaves "s". The three keys below "role/x/"
  // fold into one "x/" entry, and results come sorted.
  struct {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"a..b", "config", "role/", "roles"}},
      {"role/", {"a", "b.c", "x/"}},
      {"role/x/", {"1", "2", "y/"}},
      {"role", {"/", "s"}},
      {"none/", {}},
  };
  for (const auto& c : cases) {
    auto got = s.list(kBackground, c.prefix);
    ASSERT_TRUE(got.ok()) << c.prefix;
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
}

TEST(MemoryStorage, RefusesRelativeSegmentsOnEveryCall) {
  MemoryStorage s;
  // A segment that is exactly "." or ".." is refused wherever it stands between slashes. Dots
  // inside a longer segment, as in "a..b" or "..z/w", are ordinary characters, which the last loop
  // checks.
  for (const char* key : {".", "..", "./x", "a/../b", "a/.", "role/..", "../"}) {
    SCOPED_TRACE(key);
    auto got = s.get(kBackground, key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "relative paths not supported");
    EXPECT_EQ(s.put(kBackground, key, "v").message(), "relative paths not supported");
    EXPECT_EQ(s.remove(kBackground, key).message(), "relative paths not supported");
    EXPECT_FALSE(s.list(kBackground, key).ok());
  }
  // None of the refused puts may have stored anything before failing.
  EXPECT_TRUE(s.entries().empty());
  for (const char* key : {"a..b", ".hidden", "x/.y", "..z/w"}) EXPECT_FALSE(s.put(kBackground, key, "v")) << key;
}

TEST(MemoryStorage, CallsUnderAContextThatIsDoneFail) {
  MemoryStorage s;
  // set and raw take no context, so they can prepare and inspect the storage around the cancelled
  // calls. The final "v" shows that neither the put of "w" nor the remove took effect.
  s.set("k", "v");
  auto ctx = base::WithCancel(kBackground);
  ctx.cancel();
  EXPECT_TRUE(s.get(ctx.ctx(), "k").error().Is(base::ErrCanceled));
  EXPECT_TRUE(s.put(ctx.ctx(), "k", "w").Is(base::ErrCanceled));
  EXPECT_TRUE(s.remove(ctx.ctx(), "k").Is(base::ErrCanceled));
  EXPECT_EQ(s.raw("k"), "v");
}

// Answers every request with the operation it arrived as.
class EchoBackend : public Backend {
 public:
  EchoBackend() {
    // Echoes r.operation as the handler sees it, so a test can tell which operation the call
    // settled on, whatever the caller sent.
    Handler echo = [](const base::Context&, const Request& r, const FieldData&) -> base::Result<Response> {
      return Response::withData(base::json::Value::Object(
          {{"operation", base::json::Value::String(std::string(OperationName(r.operation)))}}));
    };
    ExistenceCheck stored = [](const base::Context& ctx, const Request& r, const FieldData& d) -> base::Result<bool> {
      auto v = r.storage->get(ctx, "item/" + d.getString("name"));
      // A failed read is passed on as an error. Returning false instead would turn a storage
      // failure into a create.
      if (!v.ok()) return v.error();
      return v->has_value();
    };
    std::map<Operation, Handler> writes = {{Operation::Create, echo}, {Operation::Update, echo}};
    paths = {
        {"item/(?P<name>\\w+)", {{"name", {.required = true}}}, writes, stored, "", ""},
        {"unchecked", {}, writes, nullptr, "", ""},
    };
  }
};

// The operation sent does not matter: a check that finds no record gives create, one that finds a
// record gives update, and a path without a check gives update even when Create was sent. The echo
// handler stores nothing, so "item/new" stays absent from case to case.
TEST(Call, TheExistenceCheckDecidesBetweenCreateAndUpdate) {
  EchoBackend b;
  MemoryStorage s;
  s.set("item/there", "{}");
  struct {
    Operation sent;
    std::string path, want;
  } cases[] = {
      {Operation::Update, "item/new", "create"},   {Operation::Create, "item/new", "create"},
      {Operation::Update, "item/there", "update"}, {Operation::Create, "item/there", "update"},
      {Operation::Create, "unchecked", "update"},  {Operation::Update, "unchecked", "update"},
  };
  for (const auto& c : cases) {
    Request req;
    req.operation = c.sent;
    req.path = c.path;
    req.storage = &s;
    auto r = testing::call(b, req);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->data.StringMember("operation"), c.want) << OperationName(c.sent) << " " << c.path;
  }

  // No route: the request itself says so.
  Request lost;
  lost.operation = Operation::Update;
  lost.path = "elsewhere";
  lost.storage = &s;
  EXPECT_TRUE(testing::call(b, lost).error().Is(ErrUnsupportedPath));

  // A storage failure in the check ends the request before its handler.
  Request refused;
  refused.operation = Operation::Update;
  refused.path = "item/new";
  refused.storage = &s;
  auto ctx = base::WithCancel(kBackground);
  // MemoryStorage fails under a cancelled context, so the existence check returns ErrCanceled. The
  // echo handler ignores its context and would have answered normally had it been reached.
  ctx.cancel();
  EXPECT_TRUE(testing::call(b, refused, ctx.ctx()).error().Is(base::ErrCanceled));
}

}  // namespace
}  // namespace orvane::plugin
