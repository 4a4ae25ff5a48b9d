#include "tools/plugin-host/host.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "internal/plugin/fields.h"
#include "internal/plugin/types.h"

extern char** environ;

namespace orvane::pluginhost {
namespace {

using base::Context;
using base::Error;
using base::Result;

constexpr char kCookie[] = "VAULT_BACKEND_PLUGIN=6669da05-b1c8-4f49-97d9-c8e5bed98e20";
constexpr auto kCallTimeout = std::chrono::seconds(60);

std::string RandomText(size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

std::string RandomUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

Json Errors(std::vector<std::string> messages) {
  return Json{{"errors", std::move(messages)}};
}

ApiResponse ErrorAnswer(int status, std::vector<std::string> messages) {
  return ApiResponse{status, Errors(std::move(messages)), {}};
}

int64_t ToSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether addr (IP text) lies in one of the CIDR blocks or addresses.
bool AddressAllowed(const std::string& addr, const google::protobuf::RepeatedPtrField<std::string>& cidrs) {
  if (cidrs.empty()) return true;
  unsigned char ip[16];
  int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (::inet_pton(family, addr.c_str(), ip) != 1) return false;
  size_t len = family == AF_INET ? 4 : 16;
  for (const std::string& c : cidrs) {
    std::string base = c;
    int bits = static_cast<int>(len * 8);
    if (size_t slash = c.find('/'); slash != std::string::npos) {
      base = c.substr(0, slash);
      bits = std::atoi(c.c_str() + slash + 1);
    }
    unsigned char net[16];
    int fam = base.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (fam != family || ::inet_pton(fam, base.c_str(), net) != 1) continue;
    bool match = true;
    for (int i = 0; i < bits && match; ++i) {
      int mask = 0x80 >> (i % 8);
      match = (ip[i / 8] & mask) == (net[i / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

bool MatchesSpecialPath(const std::vector<std::string>& patterns, const std::string& path) {
  for (const std::string& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0) return true;
      continue;
    }
    // "+" matches one segment.
    size_t i = 0, j = 0;
    bool ok = true;
    while (ok && i < p.size() && j <= path.size()) {
      if (p[i] == '+') {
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
    if (ok && i == p.size() && j == path.size()) return true;
  }
  return false;
}

ApiResponse MapReply(const std::string& operation, const pb::HandleRequestReply& reply,
                     bool authenticatedPath, const std::string& requestId) {
  Json data;
  bool hasResponse = reply.has_response();
  if (hasResponse) {
    data = Json::parse(reply.response().data(), nullptr, false);
    if (data.is_discarded() || !(data.is_object() || data.is_null())) {
      return ErrorAnswer(500, {"internal error"});
    }
  }
  bool errorResponse = data.is_object() && data.contains("error");
  if (errorResponse && !data["error"].is_string()) return ErrorAnswer(500, {"internal error"});

  if (reply.has_err() || errorResponse) {
    uint32_t type = reply.has_err() ? reply.err().err_type() : 0;
    if (type > 10) {
      // The host drops unknown kinds and treats the call as a success.
    } else {
      std::string message;
      int status = 500;
      switch (type) {
        case 3: status = static_cast<int>(reply.err().err_code()); message = reply.err().err_msg(); break;
        case 4: status = 400; message = reply.err().err_msg(); break;
        case 5: status = 405; message = "unsupported operation"; break;
        case 6: status = 404; message = "unsupported path"; break;
        case 7: status = 400; message = "invalid request"; break;
        case 8: status = 403; message = "permission denied"; break;
        case 9: status = 500; message = "request needs further approval"; break;
        case 10: status = 500; message = "unrecoverable error"; break;
        default: status = 500; message = reply.has_err() ? reply.err().err_msg() : ""; break;
      }
      if (errorResponse) {
        message = data["error"].get<std::string>();
        status = type == 8 ? 403 : type == 6 ? 404 : type == 5 ? 405 : 400;
      } else if (type == 0 || type == 1 || type == 2) {
        if (message == "permission denied") status = 403;
        else if (message == "invalid credentials") status = 400;
        else if (authenticatedPath) message = "1 error occurred:\n\t* " + message + "\n\n";
      }
      Json body = Errors({message});
      if (errorResponse && data.contains("data")) body["data"] = data["data"];
      return ApiResponse{status, body, {}};
    }
  }

  const bool isList = operation == "list";
  const bool isRead = operation == "read";
  if (!hasResponse) {
    if (isList || isRead) return ApiResponse{404, Errors({}), {}};
    return ApiResponse{204, nullptr, {}};
  }
  const auto& resp = reply.response();
  if (!resp.redirect().empty()) return ApiResponse{307, nullptr, {{"Location", resp.redirect()}}};
  if (isList) {
    if (data.is_object() && data.contains("keys")) {
      const Json& keys = data["keys"];
      if (!keys.is_array()) return ErrorAnswer(500, {"internal error"});
      for (const Json& k : keys) {
        if (!k.is_string()) return ErrorAnswer(500, {"internal error"});
      }
      if (keys.empty()) return ApiResponse{404, Errors({}), {}};
    } else if ((data.is_null() || data.empty()) && resp.warnings().empty()) {
      return ApiResponse{404, Errors({}), {}};
    }
  }
  if (operation == "help") return ApiResponse{200, data, {}};
  Json body = {{"request_id", requestId}, {"lease_id", ""},      {"renewable", false},
               {"lease_duration", 0},     {"data", data},        {"wrap_info", nullptr},
               {"warnings", nullptr},     {"auth", nullptr},     {"mount_type", ""}};
  if (!resp.warnings().empty()) {
    body["warnings"] = std::vector<std::string>(resp.warnings().begin(), resp.warnings().end());
  }
  return ApiResponse{200, body, {}};
}

Result<std::unique_ptr<Host>> Host::Start(const Context& ctx, HostOptions options) {
  std::unique_ptr<Host> h(new Host());
  h->options_ = std::move(options);
  auto store = Store::Open(h->options_.storagePath);
  if (!store.ok()) return store.error();
  h->store_ = std::move(*store);
  auto id = plugin::server::GenerateIdentity(plugin::server::IdentityStyle::Host);
  if (!id.ok()) return id.error();
  h->identity_ = std::move(*id);
  std::string base = h->options_.pluginPath;
  h->pluginName_ = base.substr(base.find_last_of('/') + 1);

  // Catalog env first, then our environment, then the plugin protocol's.
  std::vector<std::string> env = h->options_.extraEnv;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const char* v : {"BAO_PLUGIN_AUTOMTLS_ENABLED=true", "VAULT_PLUGIN_AUTOMTLS_ENABLED=true",
                        "BAO_PLUGIN_METADATA_MODE=false", "VAULT_PLUGIN_METADATA_MODE=false",
                        "BAO_VERSION=2.6.2", "VAULT_VERSION=2.6.2", kCookie,
                        "PLUGIN_MIN_PORT=10000", "PLUGIN_MAX_PORT=25000",
                        "PLUGIN_PROTOCOL_VERSIONS=5"}) {
    env.emplace_back(v);
  }
  env.push_back("PLUGIN_CLIENT_CERT=" + h->identity_.certPem);
  // A chrooted plugin makes its socket where the host's directory is bound.
  if (!h->options_.root.empty()) env.push_back("PLUGIN_UNIX_SOCKET_DIR=" + SocketDir());
  // Later entries win, as in the host's environment building.
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    if (!merged.count(name)) order.push_back(name);
    merged[name] = e;
  }
  h->program_ = {h->options_.pluginPath, h->options_.pluginArgs, {}, h->options_.root};
  for (const auto& name : order) h->program_.env.push_back(merged[name]);

  h->forker_ = std::make_unique<ForkThread>();
  auto inst = Instance::Launch(ctx, *h->forker_, h->program_, h->identity_);
  if (!inst.ok()) return inst.error();
  h->current_ = std::move(*inst);
  h->rollback_ = std::thread([host = h.get()] { host->rollbackLoop(); });
  return h;
}

Host::~Host() { (void)stop(); }

std::shared_ptr<Instance> Host::instance() {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

std::shared_ptr<Host::MountEntry> Host::findMount(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = mounts_.find(name);
  return it == mounts_.end() ? nullptr : it->second;
}

std::unique_ptr<grpc::ClientContext> Host::mountContext(const std::string& name) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  if (auto m = findMount(name)) ctx->AddMetadata("multiplex_id", m->multiplexId);
  return ctx;
}

std::string Host::brokeredSocket(const std::string& name) { return instance()->socketOf(name); }

bool Host::stopping() {
  std::lock_guard<std::mutex> lock(tickMu_);
  return stopping_;
}

Error Host::mount(const std::string& name) {
  std::lock_guard<std::mutex> launch(launchMu_);
  std::shared_ptr<Instance> inst = instance();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    pluginutil::multiplexing::MultiplexingSupportRequest req;
    pluginutil::multiplexing::MultiplexingSupportResponse resp;
    grpc::Status st = inst->connection().multiplexing().MultiplexingSupport(&ctx, req, &resp);
    if (!st.ok()) return Error::New("multiplexing support: " + st.error_message());
    if (!resp.supported()) return Error::New("the plugin does not serve several mounts in one process");
  }
  auto m = std::make_shared<MountEntry>();
  m->name = name;
  m->multiplexId = RandomText(10);
  m->accessor = "auth_" + pluginName_ + "_" + RandomText(8);
  m->backendUUID = RandomUUID();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (mounts_.count(name)) return Error::New("path is already in use at auth/" + name + "/");
    mounts_[name] = m;
  }
  if (Error err = setUp(*inst, *m, false)) {
    inst->stopServing(name);
    std::lock_guard<std::mutex> lock(mu_);
    mounts_.erase(name);
    return err;
  }
  m->mounted = true;
  m->ready = true;
  return Error();
}

Error Host::setUp(Instance& inst, MountEntry& m, bool replay) {
  const uint32_t brokerId = nextBrokerId_++;
  if (Error err = inst.serve(m.name, brokerId, store_.get(), options_.settings, identity_)) return err;
  pb::Backend::Stub& backend = inst.connection().backend();
  pb::SetupArgs setup;
  setup.set_broker_id(brokerId);
  (*setup.mutable_config())["plugin_name"] = pluginName_;
  (*setup.mutable_config())["plugin_type"] = "auth";
  (*setup.mutable_config())["plugin_version"] = "";
  setup.set_backenduuid(m.backendUUID);
  pb::SetupReply setupReply;
  grpc::Status st = backend.Setup(mountContext(m.name).get(), setup, &setupReply);
  if (!st.ok()) return Error::New("setup: " + st.error_message());
  if (!setupReply.err().empty()) return Error::New(setupReply.err());
  pb::Empty empty;
  pb::TypeReply type;
  st = backend.Type(mountContext(m.name).get(), empty, &type);
  if (!st.ok() || type.type() != 2) {
    return Error::New("cannot mount \"" + pluginName_ + "\" of type \"auth\" as an auth backend");
  }
  if (!replay) {
    pb::SpecialPathsReply special;
    st = backend.SpecialPaths(mountContext(m.name).get(), empty, &special);
    if (!st.ok()) return Error::New("special paths: " + st.error_message());
    m.unauthenticated.assign(special.paths().unauthenticated().begin(), special.paths().unauthenticated().end());
  }
  pb::InitializeArgs init;
  pb::InitializeReply initReply;
  st = backend.Initialize(mountContext(m.name).get(), init, &initReply);
  if (!st.ok() && st.error_code() != grpc::StatusCode::UNIMPLEMENTED) {
    return Error::New("initialize: " + st.error_message());
  }
  if (initReply.has_err()) return Error::New("initialize: " + initReply.err().err_msg());
  return Error();
}

Error Host::unmount(const std::string& name) {
  std::lock_guard<std::mutex> launch(launchMu_);
  auto m = findMount(name);
  if (!m) return Error::New("no mount at auth/" + name + "/");
  std::shared_ptr<Instance> inst = instance();
  pb::Empty empty, out;
  grpc::Status st = inst->connection().backend().Cleanup(mountContext(name).get(), empty, &out);
  {
    std::lock_guard<std::mutex> lock(mu_);
    mounts_.erase(name);
  }
  inst->stopServing(name);
  if (!st.ok()) return Error::New("cleanup: " + st.error_message());
  return Error();
}

grpc::Status Host::call(const std::string& mount, const BackendCall& rpc) {
  std::shared_ptr<Instance> inst = instance();
  grpc::Status st = rpc(inst->connection().backend(), mountContext(mount).get());
  if (st.ok() || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return st;
  // A process that died closes its end: the call fails as unavailable,
  // usually just before the process can be reaped.
  const auto wait = st.error_code() == grpc::StatusCode::UNAVAILABLE ? std::chrono::seconds(1)
                                                                     : std::chrono::seconds(0);
  auto next = revive(inst, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (!next.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, next.error().message());
  if (!*next) return st;
  return rpc((*next)->connection().backend(), mountContext(mount).get());
}

Result<std::shared_ptr<Instance>> Host::revive(const std::shared_ptr<Instance>& failed,
                                               std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> launch(launchMu_);
  if (std::shared_ptr<Instance> now = instance(); now != failed) return now;  // replaced meanwhile
  if (stopping()) return std::shared_ptr<Instance>();
  std::optional<int> status = failed->ended(wait);
  if (!status) return std::shared_ptr<Instance>();
  std::fprintf(stderr, "[WARN] the plugin process %d ended (%s); starting it again\n", failed->process().pid(),
               ExitText(*status).c_str());
  std::vector<std::shared_ptr<MountEntry>> mounts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, m] : mounts_) mounts.push_back(m);
  }
  for (const auto& m : mounts) m->ready = false;
  auto next = Instance::Launch(Context::Background(), *forker_, program_, identity_);
  if (!next.ok()) return Error::Wrap("starting the plugin again: ", next.error());
  std::shared_ptr<Instance> inst = std::move(*next);
  for (const auto& m : mounts) {
    if (Error err = setUp(*inst, *m, true)) {
      return Error::Wrap("setting up auth/" + m->name + "/ in the new plugin process: ", err);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = inst;
  }
  for (const auto& m : mounts) m->ready = true;
  std::fprintf(stderr, "[INFO] the plugin process %d serves %zu mount(s)\n", inst->process().pid(), mounts.size());
  return inst;
}

void Host::fillRequest(pb::Request* out, const ApiRequest& req, const MountEntry& mount,
                       bool unauthenticated) const {
  out->set_id(RandomUUID());
  out->set_mount_point("auth/" + mount.name + "/");
  out->set_mount_type(pluginName_);
  out->set_mount_accessor(mount.accessor);
  out->set_unauthenticated(unauthenticated);
  if (!unauthenticated) out->set_display_name("root");
  out->mutable_connection()->set_remote_addr(req.remoteAddr);
  out->mutable_connection()->set_remote_port(req.remotePort);
}

ApiResponse Host::handle(const ApiRequest& req) {
  const std::string prefix = "auth/";
  if (req.path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = req.path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string mountName = rest.substr(0, slash);
    std::string below = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (mountName == "token") return handleTokenPath(req, below);
    if (auto m = findMount(mountName); m && m->mounted) return handleMount(req, *m, below);
  }
  return ErrorAnswer(404, {"no handler for route \"" + req.path + "\". route entry not found."});
}

ApiResponse Host::handleMount(const ApiRequest& req, MountEntry& mount, const std::string& rest) {
  std::string op;
  bool listQuery = false, helpQuery = false;
  for (const auto& [k, v] : req.query) {
    if (k == "list" && (v == "true" || v == "1")) listQuery = true;
    if (k == "help" && (v == "1" || v == "true")) helpQuery = true;
  }
  if (req.method == "GET") op = helpQuery ? "help" : listQuery ? "list" : "read";
  else if (req.method == "LIST") op = "list";
  else if (req.method == "PUT" || req.method == "POST") op = "update";
  else if (req.method == "DELETE") op = "delete";
  else return ApiResponse{405, Errors({}), {}};

  std::string path = rest;
  if (op == "list" && !path.empty() && path.back() != '/') path += '/';

  // Request data: the JSON body of a write, the query of other methods.
  std::string dataText = "null";
  if (op == "update") {
    if (!req.body.empty()) {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !(body.is_object() || body.is_null())) {
        return ErrorAnswer(400, {"failed to parse JSON input: invalid JSON object"});
      }
      dataText = req.body;  // numbers keep their literal text
    }
  } else {
    Json data = Json::object();
    for (const auto& [k, v] : req.query) {
      if (k == "list" || k == "help") continue;
      if (!data.contains(k)) data[k] = v;
      else if (data[k].is_array()) data[k].push_back(v);
      else data[k] = Json::array({data[k], v});
    }
    if (!data.empty()) dataText = data.dump();
  }

  bool unauthenticated = MatchesSpecialPath(mount.unauthenticated, path);
  if (!unauthenticated && (options_.rootToken.empty() || req.token != options_.rootToken)) {
    return ErrorAnswer(403, {"permission denied"});
  }

  pb::HandleRequestArgs args;
  pb::Request* preq = args.mutable_request();
  fillRequest(preq, req, mount, unauthenticated);
  preq->set_path(path);
  preq->set_data(dataText);
  preq->set_operation(op);

  if (op == "update") {
    // The existence check decides between create and update.
    pb::HandleExistenceCheckArgs check;
    *check.mutable_request() = *preq;
    pb::HandleExistenceCheckReply checkReply;
    grpc::Status st = call(mount.name, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
      checkReply.Clear();
      return backend.HandleExistenceCheck(ctx, check, &checkReply);
    });
    if (!st.ok()) return ErrorAnswer(500, {"internal error"});
    if (checkReply.has_err() && checkReply.err().err_type() != 6) {
      if (checkReply.err().err_type() == 1) return ErrorAnswer(400, {checkReply.err().err_msg()});
      return ErrorAnswer(500, {"internal error"});
    }
    if (!checkReply.has_err() && checkReply.check_found() && !checkReply.exists()) op = "create";
    preq->set_operation(op);
  }

  pb::HandleRequestReply reply;
  grpc::Status st = call(mount.name, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
    reply.Clear();
    return backend.HandleRequest(ctx, args, &reply);
  });
  if (!st.ok()) return ErrorAnswer(500, {st.error_message()});
  if (reply.has_response() && reply.response().has_auth() && !reply.has_err()) {
    if (!unauthenticated) return ErrorAnswer(500, {"internal error"});
    if (op == "create" || op == "update" || op == "read") return signIn(req, mount, *preq, reply);
    reply.mutable_response()->clear_auth();  // "skipping token creation"
  }
  return MapReply(op, reply, !unauthenticated, preq->id());
}

ApiResponse Host::signIn(const ApiRequest&, MountEntry& mount, const pb::Request& login,
                         const pb::HandleRequestReply& reply) {
  pb::Auth auth = reply.response().auth();
  if (auth.has_alias() && auth.alias().name().empty()) {
    return ErrorAnswer(400, {"missing name in alias"});
  }
  std::set<std::string> policies;
  for (const std::string& p0 : auth.policies()) {
    std::string p = p0;
    p.erase(0, p.find_first_not_of(" \t"));
    p.erase(p.find_last_not_of(" \t") + 1);
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    if (p == "root" || p == "response-wrapping") {
      return ErrorAnswer(400, {"auth methods cannot create root tokens"});
    }
    if (!p.empty()) policies.insert(p);
  }
  if (!auth.no_default_policy()) policies.insert("default");

  TokenEntry entry;
  entry.mount = mount.name;
  entry.path = login.path();
  entry.policies.assign(policies.begin(), policies.end());
  entry.batch = auth.token_type() == 2 || auth.token_type() == 4;
  entry.numUses = auth.num_uses();
  entry.accessor = RandomText(24);
  std::string display = "auth/" + mount.name + "/";
  display = display.substr(5);
  std::replace(display.begin(), display.end(), '/', '-');
  display += auth.display_name();
  if (!display.empty() && display.back() == '-') display.pop_back();
  entry.displayName = display;
  auth.set_display_name(display);
  entry.issued = std::chrono::system_clock::now();

  // Lease: period, else TTL (or the mount default) capped by the maxima.
  const auto& lo = auth.lease_options();
  std::chrono::nanoseconds ttl(lo.ttl() > 0 ? lo.ttl() : options_.settings.defaultLeaseTTLNanos);
  std::chrono::nanoseconds maxTTL(lo.maxttl() > 0 ? std::min(lo.maxttl(), options_.settings.maxLeaseTTLNanos)
                                                  : options_.settings.maxLeaseTTLNanos);
  if (auth.period() > 0) ttl = std::chrono::nanoseconds(auth.period());
  else ttl = std::min(ttl, maxTTL);
  if (auth.explicit_max_ttl() > 0) ttl = std::min(ttl, std::chrono::nanoseconds(auth.explicit_max_ttl()));
  entry.expires = entry.issued + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  entry.leaseSeconds = ToSeconds(ttl);

  std::string token = (entry.batch ? "b." : "s.") + RandomText(24);
  auth.set_accessor(entry.accessor);
  auth.clear_token_policies();
  for (const auto& p : entry.policies) auth.add_token_policies(p);
  entry.auth = auth;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[token] = entry;
  }

  // As the host does after every sign-in with a non-batch token: ask which
  // role the sign-in used. Errors are ignored.
  if (!entry.batch) {
    pb::HandleRequestArgs resolve;
    pb::Request* r = resolve.mutable_request();
    r->set_id(RandomUUID());
    r->set_operation("resolve-role");
    r->set_path("login");
    r->set_data(login.data());
    r->set_mount_point(login.mount_point());
    pb::HandleRequestReply ignored;
    (void)call(mount.name, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
      return backend.HandleRequest(ctx, resolve, &ignored);
    });
  }

  ApiResponse answer = MapReply(login.operation(), reply, false, login.id());
  if (answer.status == 204 || answer.status == 404) {
    answer.status = 200;
    answer.body = {{"request_id", login.id()}, {"lease_id", ""}, {"renewable", false},
                   {"lease_duration", 0},      {"data", nullptr}, {"wrap_info", nullptr},
                   {"warnings", nullptr},      {"mount_type", ""}};
  }
  answer.body["auth"] = authMember(token, entry);
  return answer;
}

Json Host::authMember(const std::string& token, const TokenEntry& entry) const {
  Json metadata = nullptr;
  if (!entry.auth.metadata().empty()) {
    metadata = Json::object();
    for (const auto& [k, v] : entry.auth.metadata()) metadata[k] = v;
  }
  return Json{{"client_token", token},
              {"accessor", entry.accessor},
              {"policies", entry.policies},
              {"token_policies", entry.policies},
              {"metadata", metadata},
              {"lease_duration", entry.leaseSeconds},
              {"renewable", !entry.batch && entry.auth.lease_options().renewable()},
              {"entity_id", ""},
              {"token_type", entry.batch ? "batch" : "service"},
              {"orphan", true},
              {"mfa_requirement", nullptr},
              {"num_uses", entry.numUses}};
}

ApiResponse Host::handleTokenPath(const ApiRequest& req, const std::string& rest) {
  Json body = Json::object();
  if (!req.body.empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return ErrorAnswer(400, {"failed to parse JSON input: invalid JSON object"});
    }
  }
  if (rest == "renew-self" && (req.method == "PUT" || req.method == "POST")) {
    return renew(req, req.token, body);
  }
  if (rest == "renew" && (req.method == "PUT" || req.method == "POST")) {
    if (options_.rootToken.empty() || req.token != options_.rootToken) {
      return ErrorAnswer(403, {"permission denied"});
    }
    return renew(req, body.value("token", std::string()), body);
  }
  if (rest == "lookup-self" && req.method == "GET") {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(req.token);
    if (it == tokens_.end() || !AddressAllowed(req.remoteAddr, it->second.auth.bound_cidrs())) {
      return ErrorAnswer(403, {"permission denied"});
    }
    const TokenEntry& e = it->second;
    Json meta = nullptr;
    if (!e.auth.metadata().empty()) {
      meta = Json::object();
      for (const auto& [k, v] : e.auth.metadata()) meta[k] = v;
    }
    auto ttl = std::chrono::duration_cast<std::chrono::seconds>(e.expires - std::chrono::system_clock::now());
    Json data = {{"accessor", e.accessor},
                 {"display_name", e.displayName},
                 {"meta", meta},
                 {"num_uses", e.numUses},
                 {"path", "auth/" + e.mount + "/" + e.path},
                 {"policies", e.policies},
                 {"ttl", std::max<int64_t>(0, ttl.count())},
                 {"period", ToSeconds(std::chrono::nanoseconds(e.auth.period()))},
                 {"explicit_max_ttl", ToSeconds(std::chrono::nanoseconds(e.auth.explicit_max_ttl()))},
                 {"renewable", !e.batch && e.auth.lease_options().renewable()},
                 {"type", e.batch ? "batch" : "service"},
                 {"bound_cidrs", std::vector<std::string>(e.auth.bound_cidrs().begin(),
                                                          e.auth.bound_cidrs().end())},
                 {"entity_alias", e.auth.has_alias() ? e.auth.alias().name() : ""},
                 {"internal_data_present", !e.auth.internal_data().empty() &&
                                               e.auth.internal_data() != "null"}};
    return ApiResponse{200, {{"request_id", RandomUUID()}, {"data", data}, {"warnings", nullptr},
                             {"auth", nullptr}}, {}};
  }
  return ErrorAnswer(404, {"unsupported path"});
}

ApiResponse Host::renew(const ApiRequest& req, const std::string& token, const Json& body) {
  TokenEntry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.expires < std::chrono::system_clock::now()) {
      return ErrorAnswer(403, {"permission denied"});
    }
    entry = it->second;
  }
  if (!AddressAllowed(req.remoteAddr, entry.auth.bound_cidrs())) {
    return ErrorAnswer(403, {"permission denied"});
  }
  if (entry.batch) return ErrorAnswer(400, {"batch tokens cannot be renewed"});
  auto mount = findMount(entry.mount);
  if (!mount) return ErrorAnswer(400, {"invalid lease ID"});

  int64_t incrementSeconds = 0;
  if (body.contains("increment")) {
    auto secs = plugin::ConvertField(plugin::FieldKind::Duration, body["increment"]);
    if (!secs.ok()) return ErrorAnswer(400, {secs.error().message()});
    incrementSeconds = secs->get<int64_t>();
  }

  pb::HandleRequestArgs args;
  pb::Request* preq = args.mutable_request();
  fillRequest(preq, req, *mount, false);
  preq->set_operation("renew");
  preq->set_path(entry.path);
  preq->set_data("null");
  *preq->mutable_auth() = entry.auth;
  preq->mutable_auth()->clear_client_token();
  preq->mutable_auth()->mutable_lease_options()->set_increment(incrementSeconds * 1000000000);
  pb::HandleRequestReply reply;
  grpc::Status st = call(mount->name, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
    reply.Clear();
    return backend.HandleRequest(ctx, args, &reply);
  });
  if (!st.ok()) return ErrorAnswer(500, {st.error_message()});
  ApiResponse mapped = MapReply("update", reply, true, preq->id());
  if (reply.has_err() && reply.err().err_type() == static_cast<uint32_t>(plugin::ErrorType::PermissionDenied)) {
    // A refusal reaches OpenBao's caller as its expiration manager words
    // it, without the plugin's text; the host's log keeps that text for the
    // developer.
    const Json& said = mapped.body["errors"][0];
    std::fprintf(stderr, "[WARN] auth/%s/ refused to renew a token: %s\n", mount->name.c_str(),
                 said.is_string() ? said.get<std::string>().c_str() : "");
    return ErrorAnswer(403, {"failed to renew entry: permission denied"});
  }
  if (mapped.status >= 400) return mapped;
  if (!reply.has_response() || !reply.response().has_auth()) {
    return ErrorAnswer(400, {"the auth method did not renew the token"});
  }
  pb::Auth auth = reply.response().auth();
  const auto& lo = auth.lease_options();
  auto now = std::chrono::system_clock::now();
  std::chrono::nanoseconds ttl(incrementSeconds > 0 ? incrementSeconds * 1000000000
                               : lo.ttl() > 0       ? lo.ttl()
                                                    : options_.settings.defaultLeaseTTLNanos);
  if (auth.period() > 0) ttl = std::chrono::nanoseconds(auth.period());
  auto capAt = [&](int64_t maxNanos) {
    if (maxNanos <= 0) return;
    auto end = entry.issued + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::nanoseconds(maxNanos));
    ttl = std::min(ttl, std::chrono::duration_cast<std::chrono::nanoseconds>(end - now));
  };
  if (auth.period() <= 0) {
    capAt(lo.maxttl() > 0 ? std::min(lo.maxttl(), options_.settings.maxLeaseTTLNanos)
                          : options_.settings.maxLeaseTTLNanos);
  }
  capAt(auth.explicit_max_ttl());
  if (ttl.count() < 0) ttl = std::chrono::nanoseconds(0);
  entry.auth = auth;
  entry.expires = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  entry.leaseSeconds = ToSeconds(ttl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[token] = entry;
  }
  Json answer = {{"request_id", preq->id()}, {"lease_id", ""},  {"renewable", false},
                 {"lease_duration", 0},      {"data", nullptr}, {"wrap_info", nullptr},
                 {"warnings", nullptr},      {"mount_type", ""}};
  if (!reply.response().warnings().empty()) {
    answer["warnings"] = std::vector<std::string>(reply.response().warnings().begin(),
                                                  reply.response().warnings().end());
  }
  answer["auth"] = authMember(token, entry);
  return ApiResponse{200, answer, {}};
}

void Host::rollbackLoop() {
  std::unique_lock<std::mutex> lock(tickMu_);
  while (!stopping_) {
    if (tickCv_.wait_for(lock, options_.rollbackInterval, [this] { return stopping_; })) break;
    lock.unlock();
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> mlock(mu_);
      for (const auto& [name, m] : mounts_) {
        if (m->ready) names.push_back(name);
      }
    }
    for (const auto& name : names) {
      pb::HandleRequestArgs args;
      args.mutable_request()->set_id(RandomUUID());
      args.mutable_request()->set_operation("rollback");
      args.mutable_request()->set_data("null");
      args.mutable_request()->set_mount_point("auth/" + name + "/");
      pb::HandleRequestReply reply;
      grpc::Status st = call(name, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
        reply.Clear();
        return backend.HandleRequest(ctx, args, &reply);
      });
      if (!st.ok() || (reply.has_err() && reply.err().err_type() != 5)) {
        std::fprintf(stderr, "[ERROR] rollback of auth/%s/ failed: %s\n", name.c_str(),
                     st.ok() ? reply.err().err_msg().c_str() : st.error_message().c_str());
      }
    }
    lock.lock();
  }
}

Result<int> Host::stop() {
  {
    std::lock_guard<std::mutex> lock(tickMu_);
    if (stopped_) {
      std::shared_ptr<Instance> inst = instance();
      if (!inst) return 0;
      if (std::optional<int> status = inst->ended(std::chrono::milliseconds(0))) return *status;
      return Error::New("plugin is still running");
    }
    stopped_ = true;
    stopping_ = true;
  }
  tickCv_.notify_all();
  if (rollback_.joinable()) rollback_.join();
  std::shared_ptr<Instance> inst = instance();
  if (!inst) return Error::New("not connected");
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, m] : mounts_) names.push_back(name);
  }
  for (const auto& name : names) (void)unmount(name);
  return inst->stop();
}

}  // namespace orvane::pluginhost
