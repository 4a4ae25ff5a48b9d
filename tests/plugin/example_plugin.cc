// An example auth plugin that exercises every part of the framework; the
// end-to-end tests and the benchmark drive it through the host.
#include <atomic>
#include <mutex>

#include "internal/base/json.h"
#include "internal/plugin/framework.h"
#include "internal/plugin/server/serve.h"

namespace {

using namespace orvane;
using namespace orvane::plugin;
using base::Context;
using base::Error;
using base::Result;
using base::json::Value;

// A name starts and ends with a word character, and dots and dashes may stand only between them.
// "a", "ab" and "a.b-c" match in full, while "a-" doesn't, because the last \w has nothing left to
// take. A slash is never part of a name, so a name can't reach into another storage prefix.
constexpr char kName[] = "\\w(([\\w-.]+)?\\w)?";

// What an item path stores.
struct Item {
  std::string value;
  int64_t count = 0;
  std::string op;  // the operation that wrote it
  // itemWrite encodes and itemRead decodes through these names, so they are also the format of the
  // items already in storage. Renaming one affects the reading of older records.
  ORVANE_JSON_FIELDS(Item, Req("value", &Self::value), Req("count", &Self::count), Req("op", &Self::op));
};

// The constructor fills the tables that the framework dispatches from, and the private methods are
// the handlers behind them. Items, roles and counters live in the request's storage under "item/",
// "role/", "stats/" and a few bare keys; the object itself holds only a mutex and one in-memory
// count. The handlers and lambdas capture this, so the object has to stay at its address while
// they are in use.
class ExampleBackend : public Backend {
 public:
  ExampleBackend() {
    help = "An example backend for the plugin framework's tests.";
    unauthenticatedPaths = {"login", "open/*"};

    FieldSchemas itemFields = {
        {"name", {.description = "Name of the item.", .required = true}},
        {"value", {.description = "The stored value."}},
        {"count", {.kind = FieldKind::Int, .description = "A number."}},
    };
    FieldSchemas echoFields = {
        {"text", {.description = "Some text."}},
        {"lower", {.kind = FieldKind::LowercaseString, .description = "Lower-cased text."}},
        {"label", {.kind = FieldKind::NameString, .description = "A name."}},
        {"number", {.kind = FieldKind::Int, .description = "An integer."}},
        {"flag", {.kind = FieldKind::Bool, .description = "A flag."}},
        {"wait", {.kind = FieldKind::Duration, .description = "A duration.",
                  .defaultValue = base::json::Value::Number("90")}},
        {"offset", {.kind = FieldKind::SignedDuration, .description = "A signed duration."}},
        {"list", {.kind = FieldKind::CommaStringSlice, .description = "A list."}},
        {"strings", {.kind = FieldKind::StringSlice, .description = "Strings."}},
        {"ints", {.kind = FieldKind::CommaIntSlice, .description = "Integers."}},
        {"map", {.kind = FieldKind::Map, .description = "A map."}},
        {"pairs", {.kind = FieldKind::KVPairs, .description = "Pairs."}},
        {"ratio", {.kind = FieldKind::Float, .description = "A float.", .deprecated = true}},
    };
    FieldSchemas roleFields = {{"name", {.description = "Name of the role.", .required = true}}};
    // This has to run before paths is built, because the role path takes a copy of roleFields
    // there. Fields added afterwards would be missing from that path, and roleWrite hands its
    // field data to TokenParams to parse.
    TokenParams::addFields(roleFields);

    paths = {
        {.pattern = "item/?$",
         .operations = {{Operation::List, Bind(this, &ExampleBackend::itemList)}},
         .synopsis = "Lists the items."},
        {.pattern = std::string("item/(?P<name>") + kName + ")",
         .fields = itemFields,
         .operations = {{Operation::Create, Bind(this, &ExampleBackend::itemWrite)},
                        {Operation::Update, Bind(this, &ExampleBackend::itemWrite)},
                        {Operation::Read, Bind(this, &ExampleBackend::itemRead)},
                        {Operation::Delete, Bind(this, &ExampleBackend::itemDelete)}},
         .existenceCheck = [this](const Context& ctx, const Request& req, const FieldData& d) -> Result<bool> {
           // The key must be built the same way as in itemWrite, or the answer would be about
           // another entry. A failed read is passed on as an error and not reported as "doesn't
           // exist".
           auto v = req.storage->get(ctx, "item/" + d.getString("name"));
           if (!v.ok()) return v.error();
           return v->has_value();
         },
         .synopsis = "Manages an item.",
         .description = "Items are stored as JSON."},
        {.pattern = "echo$",
         .fields = echoFields,
         .operations = {{Operation::Update, Bind(this, &ExampleBackend::echo)},
                        {Operation::Read, Bind(this, &ExampleBackend::echo)}},
         .synopsis = "Echoes its converted fields."},
        {.pattern = "kinds/(?P<kind>[a-z-]+)$",
         .fields = {{"kind", {}}},
         .operations = {{Operation::Read, Bind(this, &ExampleBackend::kinds)}}},
        {.pattern = "noop$",
         .operations = {{Operation::Read, Bind(this, &ExampleBackend::noop)}},
         .synopsis = "Touches nothing."},
        {.pattern = "counter$",
         .operations = {{Operation::Update, Bind(this, &ExampleBackend::counter)}},
         .synopsis = "Increments a stored counter.",
         .storageOnly = {Operation::Update}},
        {.pattern = "touch$",
         .operations = {{Operation::Update, Bind(this, &ExampleBackend::touch)}},
         .synopsis = "Reads and writes one entry, without the mount lock."},
        {.pattern = std::string("role/(?P<name>") + kName + ")",
         .fields = roleFields,
         .operations = {{Operation::Create, Bind(this, &ExampleBackend::roleWrite)},
                        {Operation::Update, Bind(this, &ExampleBackend::roleWrite)},
                        {Operation::Read, Bind(this, &ExampleBackend::roleRead)}},
         .synopsis = "Manages a role's token parameters."},
        {.pattern = "login$",
         .fields = {{"role", {.description = "The role.", .required = true}}},
         .operations = {{Operation::Update, Bind(this, &ExampleBackend::login)},
                        {Operation::ResolveRole, Bind(this, &ExampleBackend::resolveRole)}},
         .synopsis = "Signs in with a role."},
        {.pattern = "open/ping$", .operations = {{Operation::Read, Bind(this, &ExampleBackend::noop)}}},
        {.pattern = "stats$", .operations = {{Operation::Read, Bind(this, &ExampleBackend::stats)}}},
        {.pattern = "hold$",
         .operations = {{Operation::Read, Bind(this, &ExampleBackend::hold)}},
         .synopsis = "Waits until the call's context ends, at most 10 s."},
    };
    renew = Bind(this, &ExampleBackend::loginRenew);
    // The periodic run leaves a trace in storage by raising "stats/rollback", which stats then
    // reports.
    periodic = [this](const Context& ctx, const Request& req) { return bump(ctx, *req.storage, "stats/rollback"); };
  }

 private:
  // Adds one to a decimal number stored as text. A missing key counts as 0, so the first call
  // stores "1", and a stored "41" becomes "42". The lock spans both the read and the write;
  // without it two callers could both read 41 and both store 42, losing a count. mu_ isn't
  // recursive, so a method that already holds it must not call this.
  Error bump(const Context& ctx, Storage& s, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto v = s.get(ctx, key);
    if (!v.ok()) return v.error();
    int64_t n = v->has_value() ? std::stoll(**v) : 0;
    return s.put(ctx, key, std::to_string(n + 1));
  }

  // Has three outcomes that callers keep apart: an error, an empty optional when no such role is
  // stored, or the decoded parameters. It takes no lock, which is what lets roleWrite call it
  // while holding mu_.
  static Result<std::optional<TokenParams>> readRole(const Context& ctx, const Request& req, const std::string& name) {
    return GetRecord<TokenParams>(ctx, *req.storage, "role/" + name, base::json::DecodeAs<TokenParams>);
  }

  Result<Response> itemList(const Context& ctx, const Request& req, const FieldData&) {
    auto keys = req.storage->list(ctx, "item/");
    if (!keys.ok()) return keys.error();
    return Response::list(std::move(*keys));
  }
  Result<Response> itemWrite(const Context& ctx, const Request& req, const FieldData& d) {
    // The item is built from this request alone and replaces the stored one whole; nothing is
    // merged from the old record, unlike in roleWrite. The operation's name is stored too, so a
    // later read shows whether a create or an update wrote it last.
    const Item item{d.getString("value"), d.getInt("count"), std::string(OperationName(req.operation))};
    if (Error err = req.storage->put(ctx, "item/" + d.getString("name"), base::json::Encode(item))) return err;
    return Response::nothing();
  }
  Result<Response> itemRead(const Context& ctx, const Request& req, const FieldData& d) {
    auto item = GetRecord<Item>(ctx, *req.storage, "item/" + d.getString("name"), base::json::DecodeAs<Item>);
    if (!item.ok()) return item.error();
    // A missing item is an empty response, not an error. The check also guards the double
    // dereference below, which goes through the Result and then the optional.
    if (!item->has_value()) return Response::nothing();
    const Item& i = **item;
    return Response::withData(Value::Object(
        {{"value", Value::String(i.value)}, {"count", Value::Integer(i.count)}, {"op", Value::String(i.op)}}));
  }
  Result<Response> itemDelete(const Context& ctx, const Request& req, const FieldData& d) {
    if (Error err = req.storage->remove(ctx, "item/" + d.getString("name"))) return err;
    return Response::nothing();
  }
  Result<Response> echo(const Context&, const Request&, const FieldData& d) {
    Value out = Value::Object();
    // These names repeat the keys of echoFields, so a field added there shows up in the answer
    // only if it is added here too. Each one gives two entries, such as "wait" and "has_wait": the
    // converted value and whether the field data has it.
    for (const char* f : {"text", "lower", "label", "number", "flag", "wait", "offset", "list",
                          "strings", "ints", "map", "pairs", "ratio"}) {
      out.Append(f, d.get(f));
      out.Append(std::string("has_") + f, Value::Bool(d.has(f)));
    }
    return Response::withData(out);
  }
  // Picks one form of handler result by name, so a test can see how each travels through the host.
  // Some are responses and others are errors returned in place of one. A kind that matches the
  // path's pattern but none of these names ends as ErrUnsupportedPath.
  Result<Response> kinds(const Context&, const Request&, const FieldData& d) {
    std::string k = d.getString("kind");
    if (k == "data") return Response::withData(Value::Object({{"answer", Value::Integer(42)}}));
    if (k == "nothing") return Response::nothing();
    if (k == "error-response") return Response::errorResponse("bad input here");
    if (k == "refusal") return Response::refusal("not for you");
    if (k == "invalid") return Response::invalidRequest("'token_ttl' cannot be negative");
    if (k == "coded") return CodedError(418, "short and stout");
    if (k == "plain-error") return Error::New("storage exploded");
    if (k == "permission") return ErrPermissionDenied;
    if (k == "warning") return Response::withData(Value::Object({{"a", Value::Integer(1)}})).addWarning("careful");
    return ErrUnsupportedPath;
  }
  Result<Response> noop(const Context&, const Request&, const FieldData&) {
    return Response::withData(Value::Object());
  }
  Result<Response> counter(const Context& ctx, const Request& req, const FieldData&) {
    // The increment holds the mount's lock across its storage calls, which
    // is for a worker.
    if (!req.mayBlock) return ErrMustBlock;
    if (Error err = bump(ctx, *req.storage, "counter")) return err;
    return Response::nothing();
  }
  Result<Response> touch(const Context& ctx, const Request& req, const FieldData&) {
    auto v = req.storage->get(ctx, "touch");
    if (!v.ok()) return v.error();
    // Writes back what was just read, or "x" the first time. No other handler writes this key, so
    // the value stays "x" and overlapping calls can't lose anything despite the missing lock.
    if (Error err = req.storage->put(ctx, "touch", v->value_or("x"))) return err;
    return Response::nothing();
  }
  Result<Response> roleWrite(const Context& ctx, const Request& req, const FieldData& d) {
    // Held from the read to the write, so two updates of one role can't both start from the same
    // stored parameters and drop each other's changes. It is the mutex bump uses, so role writes
    // and counter increments wait for one another.
    std::lock_guard<std::mutex> lock(mu_);
    std::string key = "role/" + d.getString("name");
    auto stored = readRole(ctx, req, d.getString("name"));
    if (!stored.ok()) return stored.error();
    // A new role starts from default parameters and an existing one from what is stored, and the
    // request is then merged over that. If the merge fails, the method returns before the put and
    // the stored role stays as it was.
    TokenParams params = stored->value_or(TokenParams{});
    if (Error err = params.parseAndMerge(d)) return Response::invalidRequest(err.message());
    if (Error err = req.storage->put(ctx, key, base::json::Encode(params))) return err;
    return Response::nothing();
  }
  Result<Response> roleRead(const Context& ctx, const Request& req, const FieldData& d) {
    auto stored = readRole(ctx, req, d.getString("name"));
    if (!stored.ok()) return stored.error();
    if (!stored->has_value()) return Response::nothing();
    Value data = Value::Object();
    (*stored)->addReadData(data);
    return Response::withData(std::move(data));
  }
  Result<Response> login(const Context& ctx, const Request& req, const FieldData& d) {
    std::string role = d.getString("role");
    auto stored = readRole(ctx, req, role);
    if (!stored.ok()) return stored.error();
    // An unknown role is a refusal to the caller, while a failed storage read above is returned as
    // an error.
    if (!stored->has_value()) return Response::refusal("unknown role " + role);
    const TokenParams& params = **stored;
    Auth auth;
    auth.displayName = role;
    auth.internalData = Value::Object({{"role", Value::String(role)}});
    auth.metadata = {{"role", role}};
    auth.alias = Alias{};
    auth.alias->name = "alias-" + role;
    auth.alias->metadata = {{"role", role}};
    if (Error err = params.applyTo(auth, req)) return err;
    // Counted only once the role was found and its parameters applied, so refused sign-ins don't
    // raise "stats/login". If the count can't be stored, the sign-in fails as well.
    if (Error err = bump(ctx, *req.storage, "stats/login")) return err;
    return Response::signIn(auth);
  }
  // Answers with the role name as it was sent and doesn't look the role up, so a name with no
  // stored role is returned too.
  Result<Response> resolveRole(const Context& ctx, const Request& req, const FieldData& d) {
    if (Error err = bump(ctx, *req.storage, "stats/resolve")) return err;
    return Response::withData(Value::Object({{"role", Value::String(d.getString("role"))}}));
  }
  Result<Response> loginRenew(const Context& ctx, const Request& req, const FieldData&) {
    if (Error err = bump(ctx, *req.storage, "stats/renew")) return err;
    // Works on a copy of the request's auth, which must be present. Only the ttl is changed, to
    // one hour; the role's stored parameters aren't read again.
    Auth auth = *req.auth;
    auth.ttl = std::chrono::hours(1);
    return Response::signIn(auth);
  }
  // Counts the calls whose context ended while they waited (stats reads it).
  Result<Response> hold(const Context& ctx, const Request&, const FieldData&) {
    // Only a wait cut short by the context is counted; one that runs the full 10 seconds isn't.
    if (ctx.waitFor(std::chrono::seconds(10))) ++abandoned_;
    return Response::nothing();
  }
  Result<Response> stats(const Context& ctx, const Request& req, const FieldData&) {
    Value out = Value::Object({{"abandoned", Value::Integer(abandoned_.load())}});
    for (const char* k : {"stats/rollback", "stats/login", "stats/resolve", "stats/renew", "counter"}) {
      auto v = req.storage->get(ctx, k);
      if (!v.ok()) return v.error();
      std::string name = k;
      // Drops the prefix up to the slash. In "stats/login" the slash is at 5, so the name starts
      // at 6 and becomes "login". "counter" has no slash, find gives npos, and npos + 1 wraps to
      // 0, which keeps the whole name. A counter never raised is reported as 0.
      out.Append(name.substr(name.find('/') + 1), Value::Integer(v->has_value() ? std::stoll(**v) : 0));
    }
    return Response::withData(out);
  }

  // Guards the read-then-write sequences on storage in bump and roleWrite, not a field of this
  // class. Plain reads such as stats go without it, so the numbers there may come from slightly
  // different moments.
  std::mutex mu_;
  // Atomic because hold raises it without taking mu_. It lives in memory only, so it starts at 0
  // with each new backend, while the counters in storage carry on.
  std::atomic<int64_t> abandoned_{0};
};

}  // namespace

int main(int argc, char** argv) {
  return orvane::plugin::Serve(argc, argv,
                               [](const Context&, const BackendConfig&) -> Result<std::shared_ptr<Backend>> {
                                 // Each call makes a fresh backend and ignores the configuration.
                                 // The conversion to the base pointer is spelled out, which leaves
                                 // only the step into Result to happen implicitly.
                                 return std::shared_ptr<Backend>(std::make_shared<ExampleBackend>());
                               });
}
