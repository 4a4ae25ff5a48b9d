/*
 * Sends each host request to the code that answers it and builds the help texts. A lazily compiled
 * route table is the shared state: route() searches it in declaration order and returns a Routed
 * that points into the table and its PathSpecs. handleRequest then acts on that Routed, merging
 * body data with path captures, converting the fields, calling the handler and adding warnings.
 * The existence check follows the same match, merge and convert steps on its own. Because the
 * table is compiled once and keeps pointers into paths, paths must be complete before the first
 * lookup and unchanged afterwards.
 */
#include "internal/plugin/backend.h"

#include "internal/base/strings.h"

#include <re2/re2.h>

#include <algorithm>

namespace orvane::plugin {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Every line prefixed with n spaces; trailing white space removed.
std::string Indent(int n, std::string_view text) {
  // Blank lines inside the text get the padding too; only the end is trimmed, so empty text gives
  // an empty result, not n spaces.
  std::string out;
  std::string pad(static_cast<size_t>(n), ' ');
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += pad;
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t' ||
                          out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// An empty pattern becomes "^$" and so matches only the empty path. The second test may call
// back() because the first has made sure that p holds at least one character.
std::string Anchor(const std::string& pattern) {
  std::string p = pattern;
  if (p.empty() || p.front() != '^') p.insert(p.begin(), '^');
  if (p.back() != '$') p.push_back('$');
  return p;
}

base::json::Value HelpData(std::string text) {
  return base::json::Value::Object(
      {{"help", base::json::Value::String(std::move(text))}, {"see_also", base::json::Value()}});
}

}  // namespace

// Declared in the header but defined here, which keeps RE2 out of it. Each spec points at an
// element of Backend::paths, so growing or reordering that vector after the table is built would
// leave the pointers dangling.
struct Backend::Routes {
  struct Route {
    std::string anchored;
    std::unique_ptr<RE2> re;
    std::vector<std::pair<int, std::string>> groups;  // capture index -> name
    const PathSpec* spec;
  };
  std::vector<Route> list;

  // The first route whose pattern matches the whole path, with its captures.
  const Route* match(const std::string& path, std::map<std::string, std::string>* captures) const {
    // Declaration order decides between overlapping patterns, so a specific path has to stand
    // before a general one that also matches it.
    for (const Route& r : list) {
      int n = r.re->NumberOfCapturingGroups();
      // Slot 0 receives the whole match and slots 1 to n the groups, hence one more than the group
      // count.
      std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
      // UNANCHORED is enough here because Anchor has already put "^" and "$" into the pattern.
      if (!r.re->Match(path, 0, path.size(), RE2::UNANCHORED, sub.data(), n + 1)) continue;
      for (const auto& [idx, name] : r.groups) {
        // A group that took no part in the match has null data. Its name is still entered, with
        // empty text.
        const auto& sp = sub[static_cast<size_t>(idx)];
        (*captures)[name] = sp.data() == nullptr ? std::string() : std::string(sp);
      }
      return &r;
    }
    return nullptr;
  }
};

// Constructor and destructor are defined here because destroying the unique_ptr to Routes needs
// the complete type.
Backend::Backend() = default;
Backend::~Backend() = default;

const Backend::Routes& Backend::routes() const {
  // Concurrent first requests wait here until one of them has built the table; later calls only
  // read it, so lookups need no lock.
  std::call_once(routesOnce_, [this] {
    auto routes = std::make_unique<Routes>();
    for (const PathSpec& spec : paths) {
      Routes::Route r;
      r.anchored = Anchor(spec.pattern);
      RE2::Options opts;
      opts.set_log_errors(false);
      r.re = std::make_unique<RE2>(r.anchored, opts);
      // Being left out of the table also keeps the pattern out of rootHelp.
      if (!r.re->ok()) continue;  // a broken pattern never matches
      // Unnamed groups are not recorded, so they can shape a match without producing a field.
      for (const auto& [name, idx] : r.re->NamedCapturingGroups()) r.groups.emplace_back(idx, name);
      r.spec = &spec;
      routes->list.push_back(std::move(r));
    }
    routes_ = std::move(routes);
  });
  return *routes_;
}

std::string Backend::rootHelp() const {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& r : routes().list) {
    entries.emplace_back(r.anchored, base::TrimSpace(r.spec->synopsis));
  }
  // Sorted by pattern for reading; this is not the order in which routes are tried.
  std::sort(entries.begin(), entries.end());
  std::string text = "## DESCRIPTION\n\n" + base::TrimSpace(help) +
                     "\n\n## PATHS\n\n"
                     "The following paths are supported by this backend. To view help for\n"
                     "any of the paths below, use the help command with any route matching\n"
                     "the path pattern. Note that depending on the policy of your auth token,\n"
                     "you may or may not be able to access certain paths.\n\n";
  for (const auto& [pattern, synopsis] : entries) {
    text += Indent(4, pattern) + "\n" + Indent(8, synopsis) + "\n\n";
  }
  return base::TrimSpace(text);
}

namespace {

std::string PathHelp(const std::string& requestPath, const std::string& route,
                     const PathSpec& spec) {
  std::string synopsis = base::TrimSpace(spec.synopsis);
  std::string description = base::TrimSpace(spec.description);
  std::string text = "Request:        " + requestPath + "\nMatching Route: " + route + "\n\n" +
                     (synopsis.empty() ? "<no synopsis>" : synopsis) + "\n\n";
  if (!spec.fields.empty()) {
    text += "## PARAMETERS\n";
    for (const auto& [name, field] : spec.fields) {
      std::string desc = base::TrimSpace(field.description);
      if (desc.empty()) desc = "<no description>";
      if (field.deprecated) desc = "(DEPRECATED) " + desc;
      text += "\n" + Indent(4, name) + " (" + std::string(FieldKindName(field.kind)) + ")\n\n" +
              Indent(8, desc) + "\n";
    }
  }
  text += "\n## DESCRIPTION\n\n" + (description.empty() ? "<no description>" : description);
  return base::TrimSpace(text);
}

}  // namespace

// Renew, Revoke and Rollback are settled before the path is looked at, so no route can take them
// over. The Routed holds pointers to the spec and handler, not copies.
Backend::Routed Backend::route(Operation op, const std::string& path) const {
  Routed out;
  switch (op) {
    case Operation::Renew:
      out.to = Routed::To::Renew;
      out.waits = Waits::Anything;  // the plugin's own hook
      return out;
    case Operation::Revoke:
      out.to = Routed::To::Revoke;
      // waits stays Nothing because handleRequest answers a revoke itself with a fixed error.
      return out;
    case Operation::Rollback:
      out.to = Routed::To::Rollback;
      out.waits = Waits::Anything;  // the plugin's own hook
      return out;
    default:
      break;
  }
  // Tested before the table, so a route that matches the empty path does not replace the root
  // help.
  if (op == Operation::Help && path.empty()) {
    out.to = Routed::To::RootHelp;
    return out;
  }
  const Routes::Route* route = routes().match(path, &out.captures);
  if (route == nullptr) return out;  // NoPath
  out.pattern = route->anchored;
  out.spec = route->spec;
  if (auto it = out.spec->operations.find(op); it != out.spec->operations.end()) {
    out.to = Routed::To::Handler;
    out.handler = &it->second;
    // Storage applies only to operations the path lists; a handler not listed there is assumed
    // able to block.
    out.waits = out.spec->storageOnly.count(op) != 0 ? Waits::Storage : Waits::Anything;
  } else {
    // Help works on a matched path without a handler of its own, through generated text; another
    // missing operation is refused.
    out.to = op == Operation::Help ? Routed::To::PathHelp : Routed::To::NoOperation;
  }
  return out;
}

Result<Response> Backend::handleRequest(const Context& ctx, const Request& req,
                                        const Routed& routed) const {
  // Cases that need no fields are answered inside the switch. Only Handler and PathHelp leave it,
  // and route() sets spec for both.
  switch (routed.to) {
    case Routed::To::Renew:
      if (!req.auth) return Error::New("request has no auth or secret");
      if (!renew) return Response::errorResponse("this auth type doesn't support renew");
      return renew(ctx, req, FieldData());
    case Routed::To::Revoke:
      return Error::New("request has no secret");
    case Routed::To::Rollback:
      if (periodic) {
        // An Error tests true when it holds a failure; without a periodic hook the rollback
        // succeeds with nothing to do.
        if (Error err = periodic(ctx, req)) return err;
      }
      return Response::nothing();
    case Routed::To::RootHelp:
      return Response::withData(HelpData(rootHelp()));
    case Routed::To::NoPath:
      return ErrUnsupportedPath;
    case Routed::To::NoOperation:
      return ErrUnsupportedOperation;
    case Routed::To::Handler:
    case Routed::To::PathHelp:
      break;
  }
  const PathSpec& spec = *routed.spec;

  base::json::Object raw = DataMembers(req.data);
  std::vector<std::string> ignored;
  std::vector<std::string> replaced;
  // Collected before the captures are merged in, so a capture name missing from the schema is not
  // reported as an ignored parameter.
  for (const auto& [key, value] : raw) {
    if (spec.fields.count(key) == 0) ignored.push_back(key);
  }
  // The path wins over the body. For pattern "role/(?P<name>\w+)", a request to role/web with name
  // "db" in its body reaches the handler as "web" and earns a warning; a null name in the body is
  // replaced without one.
  for (const auto& [name, value] : routed.captures) {
    auto it = raw.find(name);
    if (it != raw.end() && !it->second.is_null()) replaced.push_back(name);
    raw[name] = base::json::Value::String(value);
  }

  Result<Response> result = Response::nothing();
  if (routed.to == Routed::To::PathHelp) {
    result = Response::withData(HelpData(PathHelp(req.path, std::string(routed.pattern), spec)));
  } else {
    FieldData fields = FieldData::unconverted(&spec.fields);
    // A Help handler gets the schema without values, so bad input cannot fail it and its getters
    // see defaults.
    if (req.operation != Operation::Help) {
      auto converted = FieldData::convert(&spec.fields, raw);
      if (!converted.ok()) {
        // Bad input becomes an error response, not a failed Result, and the handler is not called.
        return Response::errorResponse("Field validation failed: " + converted.error().message());
      }
      fields = std::move(*converted);
    }
    result = (*routed.handler)(ctx, req, fields);
  }
  // Errors and results that are not present go back untouched, without the warnings gathered
  // above.
  if (!result.ok() || !result->present) return result;
  Response resp = std::move(*result);
  if (!ignored.empty()) {
    resp.addWarning("Endpoint ignored these unrecognized parameters: " + base::ListV(ignored));
  }
  if (!replaced.empty()) {
    resp.addWarning(
        "Endpoint replaced the value of these parameters with the values captured from the "
        "endpoint's path: " +
        base::ListV(replaced));
  }
  return resp;
}

Backend::Waits Backend::existenceWaitsOn(const std::string& path) const {
  std::map<std::string, std::string> captures;
  const Routes::Route* route = routes().match(path, &captures);
  // An unknown path also gives Nothing, since handleExistenceCheck refuses it without calling
  // plugin code.
  return route != nullptr && route->spec->existenceCheck ? Waits::Anything : Waits::Nothing;
}

ExistenceResult Backend::handleExistenceCheck(const Context& ctx, const Request& req) const {
  ExistenceResult out;
  if (req.operation != Operation::Create && req.operation != Operation::Update) {
    out.err = Error::New("incorrect operation type " + req.operationName +
                         " for an existence check");
    return out;
  }
  std::map<std::string, std::string> captures;
  const Routes::Route* route = routes().match(req.path, &captures);
  if (route == nullptr) {
    out.err = ErrUnsupportedPath;
    return out;
  }
  // Leaves checkFound false with no error, which tells a path without a check apart from an entry
  // that does not exist.
  if (!route->spec->existenceCheck) return out;
  out.checkFound = true;
  base::json::Object raw = DataMembers(req.data);
  // Captures override body values as in handleRequest, so the check and the later write see the
  // same fields.
  for (const auto& [name, value] : captures) raw[name] = base::json::Value::String(value);
  auto fields = FieldData::convert(&route->spec->fields, raw);
  if (!fields.ok()) {
    out.err = UserError(fields.error().message());
    return out;
  }
  auto exists = route->spec->existenceCheck(ctx, req, *fields);
  if (!exists.ok()) {
    out.err = exists.error();
    return out;
  }
  out.exists = *exists;
  return out;
}

}  // namespace orvane::plugin
