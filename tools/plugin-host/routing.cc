/*
 * Turns an API request into plugin calls and the plugin's reply into an HTTP answer. handle picks
 * the mount from the segment after "auth/"; handleMount then derives an operation, a plugin path
 * and JSON data text from the method, query and body. Unless the path matches one of the mount's
 * unauthenticated patterns, the root token is required before the plugin is called. A write first
 * asks the plugin whether its target exists, which settles create or update. A reply with auth on
 * an unauthenticated path can become a token through signIn, and other replies go through
 * mapReply.
 */
#include "tools/plugin-host/routing.h"

#include <map>
#include <vector>

#include "internal/base/json.h"
#include "tools/plugin-host/host.h"
#include "tools/plugin-host/http_request.h"
#include "tools/plugin-host/random_ids.h"
#include "tools/plugin-host/reply.h"

namespace orvane::pluginhost {

bool matchesSpecialPath(const std::vector<std::string>& patterns, const std::string& path) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      // A path shorter than the prefix compares unequal, so "login*" matches "login" and
      // "login/bob" but not "log". A lone "*" has an empty prefix and matches every path.
      if (path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
      continue;
    }
    // "+" matches one segment.
    size_t i = 0, j = 0;
    bool ok = true;
    // j may equal path.size() here so that a "+" left over at the end of the path is still
    // examined, and fails as an empty segment.
    while (ok && i < p.size() && j <= path.size()) {
      if (p[i] == '+') {
        // With "role/+/id" and "role/dev/id", j moves from 5 to 8, the next slash, which the
        // literal branch then compares. "role//id" fails because the segment is empty.
        size_t end = path.find('/', j);
        if (end == std::string::npos) end = path.size();
        if (end == j) ok = false;
        j = end;
        ++i;
      } else if (j < path.size() && p[i] == path[j]) {
        ++i;
        ++j;
      } else {
        ok = false;
      }
    }
    // Both sides must be used up: the pattern "login" stops at 5 of the 9 characters of
    // "login/bob", so it does not match.
    if (ok && i == p.size() && j == path.size()) return true;
  }
  return false;
}

// Sets the fields that plain requests and renewals share. The caller still has to set path, data
// and operation. It fails only when no random id can be made.
base::Error Host::fillRequest(pb::Request* out, const ApiRequest& req, const MountEntry& mount,
                              bool unauthenticated) const {
  auto id = randomUUID();
  if (!id.ok()) return id.error();
  out->set_id(*id);
  out->set_mount_point("auth/" + mount.name + "/");
  out->set_mount_type(pluginName_);
  out->set_mount_accessor(mount.accessor);
  out->set_unauthenticated(unauthenticated);
  if (!unauthenticated) out->set_display_name("root");
  out->mutable_connection()->set_remote_addr(req.remoteAddr);
  out->mutable_connection()->set_remote_port(req.remotePort);
  return base::Error();
}

ApiResponse Host::handle(const ApiRequest& req) {
  const std::string prefix = "auth/";
  if (req.path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = req.path.substr(prefix.size());
    // "auth/jwt/role/dev" gives the mount "jwt" and the path "role/dev" below it. Without a slash,
    // substr takes the whole rest as the mount name.
    size_t slash = rest.find('/');
    std::string mountName = rest.substr(0, slash);
    std::string below = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The host answers token paths itself, before any mount lookup, so a mount with this name
    // would not be reached.
    if (mountName == "token") return handleTokenPath(req, below);
    if (auto m = findMount(mountName); m && m->mounted) return handleMount(req, *m, below);
  }
  return errorAnswer(404, {"no handler for route \"" + req.path + "\". route entry not found."});
}

ApiResponse Host::handleMount(const ApiRequest& req, MountEntry& mount, const std::string& rest) {
  std::string op;
  bool listQuery = false, helpQuery = false;
  for (const auto& [k, v] : req.query) {
    if (k == "list" && (v == "true" || v == "1")) listQuery = true;
    if (k == "help" && (v == "1" || v == "true")) helpQuery = true;
  }
  // For a GET, help wins over list when the query asks for both. Other methods ignore the two
  // flags.
  if (req.method == "GET") op = helpQuery ? "help" : listQuery ? "list" : "read";
  else if (req.method == "LIST") op = "list";
  else if (req.method == "PUT" || req.method == "POST") op = "update";
  else if (req.method == "DELETE") op = "delete";
  else return ApiResponse{405, errors({}), {}};

  std::string path = rest;
  // "role" becomes "role/" while an empty path stays empty. This comes before the pattern match
  // below, so patterns see the path with its slash.
  if (op == "list" && !path.empty() && path.back() != '/') path += '/';

  // Request data: the JSON body of a write, the query of other methods.
  std::string dataText = "null";
  if (op == "update") {
    if (IsFormBody(req.contentType, req.body)) {
      // A browser's form post: each field once, a repeated one's values
      // joined by commas, as OpenBao reads them.
      std::map<std::string, std::string> values;
      for (auto& [k, v] : ParseForm(req.body)) {
        // emplace keeps the first value, and later ones are added to it: "a=1&a=2" gives "1,2".
        auto [it, fresh] = values.emplace(k, v);
        if (!fresh) it->second += "," + v;
      }
      if (!values.empty()) {
        base::json::Value data = base::json::Value::Object();
        for (const auto& [k, v] : values) data.Append(k, base::json::Value::String(v));
        dataText = base::json::Compact(data);
      }
    } else if (!req.body.empty()) {
      base::Result<base::json::Value> body = base::json::Parse(req.body);
      if (!body.ok() || !(body->is_object() || body->is_null())) {
        return errorAnswer(400, {"failed to parse JSON input: invalid JSON object"});
      }
      dataText = req.body;  // numbers keep their literal text
    }
  } else {
    // Each parameter once, in name order; a repeated one's values as a list.
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& [k, v] : req.query) {
      // list and help steer the host and are not passed on as request data.
      if (k != "list" && k != "help") values[k].push_back(v);
    }
    if (!values.empty()) {
      base::json::Value data = base::json::Value::Object();
      for (const auto& [k, v] : values) {
        // "?a=1&b=2&b=3" becomes {"a":"1","b":["2","3"]}.
        data.Append(k, v.size() == 1 ? base::json::Value::String(v[0]) : base::json::Value::Strings(v));
      }
      dataText = base::json::Compact(data);
    }
  }

  bool unauthenticated = matchesSpecialPath(mount.unauthenticated, path);
  // With no root token configured, authenticated paths are closed: without the empty check, a
  // request carrying no token would compare equal and pass.
  if (!unauthenticated && (options_.rootToken.empty() || req.token != options_.rootToken)) {
    return errorAnswer(403, {"permission denied"});
  }

  pb::HandleRequestArgs args;
  pb::Request* preq = args.mutable_request();
  if (base::Error err = fillRequest(preq, req, mount, unauthenticated)) return errorAnswer(500, {err.message()});
  preq->set_path(path);
  preq->set_data(dataText);
  preq->set_operation(op);

  if (op == "update") {
    // The existence check decides between create and update.
    pb::HandleExistenceCheckArgs check;
    *check.mutable_request() = *preq;
    pb::HandleExistenceCheckReply checkReply;
    grpc::Status st = call(mount, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
      checkReply.Clear();
      return backend.HandleExistenceCheck(ctx, check, &checkReply);
    });
    if (!st.ok()) return errorAnswer(500, {"internal error"});
    // An error of type 6 is tolerated and leaves the operation at update. Type 1 passes the
    // plugin's message on with a 400, and other types are answered without their text.
    if (checkReply.has_err() && checkReply.err().err_type() != 6) {
      if (checkReply.err().err_type() == 1) return errorAnswer(400, {checkReply.err().err_msg()});
      return errorAnswer(500, {"internal error"});
    }
    // Only a check the plugin implements, and that reports a missing entry, turns the write into a
    // create.
    if (!checkReply.has_err() && checkReply.check_found() && !checkReply.exists()) op = "create";
    preq->set_operation(op);
  }

  pb::HandleRequestReply reply;
  grpc::Status st = call(mount, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
    reply.Clear();
    return backend.HandleRequest(ctx, args, &reply);
  });
  if (!st.ok()) return errorAnswer(500, {st.error_message()});
  if (reply.has_response() && reply.response().has_auth() && !reply.has_err()) {
    // Tokens are issued only from unauthenticated paths, so auth in a reply to a root-token
    // request is refused.
    if (!unauthenticated) return errorAnswer(500, {"internal error"});
    if (op == "create" || op == "update" || op == "read") return signIn(req, mount, *preq, reply);
    reply.mutable_response()->clear_auth();  // "skipping token creation"
  }
  return mapReply(op, reply, !unauthenticated, preq->id());
}

}  // namespace orvane::pluginhost
