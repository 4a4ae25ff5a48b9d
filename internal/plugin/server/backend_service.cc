/*
 * Answers the host's backend calls by finding the mount that each call's multiplex id names and
 * running the backend there. serve() registers the handlers; setup() claims a broker announcement,
 * dials the host and puts the finished mount into mounts_, where lookup() finds it until cleanup()
 * or clear() takes it out. A request is first placed, which decides where it runs and remembers
 * its route, then handled through address(), which attaches the mount's storage. mu_ guards
 * mounts_, and handlers hold a shared_ptr, so a mount removed from the map lives on until the
 * calls using it end.
 */
#include "internal/plugin/server/backend_service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <climits>

#include "internal/plugin/server/grpc_system_view.h"
#include "internal/plugin/server/translate.h"

namespace orvane::plugin::server {
namespace {

using base::Error;

// How long Setup waits for the broker announcement of its mount.
constexpr auto kBrokerWait = std::chrono::seconds(5);

// For calls that fail as a whole. Errors that come from a backend travel in the reply's err field
// under an OK status instead. UNKNOWN is also what grpc-go sends for a plain error.
grpc::Status Failed(const Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

// No header yields the empty string, which is itself a usable key in mounts_. A header that is
// present but empty is refused, so it cannot pass for that key, and two headers fail with "(2)" in
// the message.
base::Result<std::string> MultiplexId(const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto range = md.equal_range("multiplex_id");
  size_t n = static_cast<size_t>(std::distance(range.first, range.second));
  if (n == 0) return std::string();  // a host that does not multiplex
  if (n != 1) {
    return Error::New("unexpected number of IDs in metadata: (" + std::to_string(n) + ")");
  }
  // Metadata values are not null-terminated, so the length has to be passed along.
  std::string id(range.first->second.data(), range.first->second.size());
  if (id.empty()) return Error::New("empty multiplex ID in metadata");
  return id;
}

}  // namespace

void BackendService::serve(async::EventLoop* loop, async::WorkerPool* pool, async::ServedMethods* methods) {
  // setup() hands this loop to each mount's storage and system view, so it must be set before the
  // first call is served.
  loop_ = loop;
  using S = pb::Backend::AsyncService;
  S* s = &service_;
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestSetup,
      [this](const async::CallInfo& c, const auto& a, auto* r) { return setup(c, a, r); },
      async::Placement::Pool));
  // The optional Placed travels with the call: place() fills it, handleRequest() consumes it, and
  // refills it when the handler has to run a second time.
  methods->push_back(async::ServeUnaryCarrying<std::optional<Placed>>(
      loop, pool, s, &S::RequestHandleRequest,
      [this](const async::CallInfo& c, const auto& a, auto* r, std::optional<Placed>& placed) {
        return handleRequest(c, a, r, placed);
      },
      [this](const grpc::ServerContext& c, const pb::HandleRequestArgs& a, std::optional<Placed>& placed) {
        return place(c, a.request(), placed);
      },
      [](const pb::HandleRequestArgs&, pb::HandleRequestReply* r) {
        // The refusal goes into the reply under an OK status, so the host reads a 429 from the
        // backend and not a broken call.
        ErrorToProto(CodedError(429, "too many requests to this path are in progress; try again in a moment"),
                     r->mutable_err());
        return grpc::Status::OK;
      }));
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestHandleExistenceCheck,
      [this](const async::CallInfo& c, const auto& a, auto* r) { return handleExistenceCheck(c, a, r); },
      [this](const grpc::ServerContext& c, const pb::HandleExistenceCheckArgs& a) {
        return placeCheck(c, a.request());
      }));
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestSpecialPaths,
      [this](const async::CallInfo& c, const auto&, auto* r) { return specialPaths(c, r); },
      async::Placement::Loop));
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestType,
      [this](const async::CallInfo& c, const auto&, pb::TypeReply* r) {
        // Like every backend call, only for a known mount.
        auto mount = lookup(c.server);
        if (!mount.ok()) return Failed(mount.error());
        r->set_type(2);  // auth
        return grpc::Status::OK;
      },
      async::Placement::Loop));
  // This and the two methods below call optional backend hooks that may wait on something, so they
  // go to the pool.
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestInitialize,
      [this](const async::CallInfo& c, const auto&, auto* r) { return initialize(c, r); }, async::Placement::Pool));
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestCleanup,
      [this](const async::CallInfo& c, const auto&, auto*) { return cleanup(c); }, async::Placement::Pool));
  methods->push_back(async::ServeUnary(
      loop, pool, s, &S::RequestInvalidateKey,
      [this](const async::CallInfo& c, const auto& a, auto*) { return invalidateKey(c, a); },
      async::Placement::Pool));
}

async::Where BackendService::place(const grpc::ServerContext& ctx, const pb::Request& req,
                                   std::optional<Placed>& placed) {
  auto mount = lookup(ctx);
  if (!mount.ok()) return async::Placement::Loop;  // answered at once with the error
  // Routing uses the raw operation and path, before the request is converted; the handler reuses
  // the result rather than matching the path again.
  Backend::Routed routed = (*mount)->backend->route(ParseOperation(req.operation()), req.path());
  async::Placement where = async::Placement::Pool;
  std::string lane;
  switch (routed.waits) {
    case Backend::Waits::Nothing:
      where = async::Placement::Loop;
      break;
    case Backend::Waits::Storage:
      where = async::Placement::Fiber;  // its lane counts if it asks for a worker
      break;
    case Backend::Waits::Anything:
      break;
  }
  // Anyone who reaches the host can send these: they get a lane of their
  // mount, route and operation (the id parses: the lookup found it).
  if (where != async::Placement::Loop && req.unauthenticated()) {
    // The route's pattern is used, not the path, so requests that differ only in the variable part
    // of a path share one lane. Id "m1", operation "update" and pattern "login" give
    // "m1\nupdate\nlogin". Other requests keep an empty lane.
    lane = *MultiplexId(ctx) + '\n' + req.operation() + '\n' + std::string(routed.pattern);
  }
  // Comes after the lane is built, because the move empties routed, whose pattern the lane copies.
  placed = Placed{std::move(*mount), std::move(routed)};
  return async::Where(where, std::move(lane));
}

// Nothing found here is carried along, so handleExistenceCheck() looks the mount up again. An
// unknown mount goes to the loop, as its error needs no waiting.
async::Placement BackendService::placeCheck(const grpc::ServerContext& ctx, const pb::Request& req) {
  auto mount = lookup(ctx);
  if (!mount.ok()) return async::Placement::Loop;
  // A path without a check is answered by the framework at once.
  return (*mount)->backend->existenceWaitsOn(req.path()) == Backend::Waits::Nothing ? async::Placement::Loop
                                                                                     : async::Placement::Pool;
}

// An exact id wins over the "" entry: with only "" present, id "m7" resolves to it. The shared_ptr
// is copied under the lock, so the caller can use the mount after a concurrent cleanup() has
// erased it.
base::Result<std::shared_ptr<Mount>> BackendService::lookup(const grpc::ServerContext& ctx) {
  auto id = MultiplexId(ctx);
  if (!id.ok()) return id.error();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = mounts_.find(*id);
  if (it == mounts_.end()) it = mounts_.find("");  // the single, non-multiplexed instance
  if (it == mounts_.end()) return Error::New("no backend instance found");
  return it->second;
}

std::shared_ptr<grpc::Channel> BackendService::dialBroker(const ::plugin::ConnInfo& info) const {
  grpc::ChannelArguments args;
  // Lifts gRPC's default 4 MB limit on received messages, which a large storage entry or listing
  // could exceed.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  std::string target =
      info.network() == "unix" ? "unix:" + info.address() : "ipv4:" + info.address();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (dial_.hostCertPem.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = dial_.hostCertPem;
    tls.pem_private_key = dial_.own.keyPem;
    tls.pem_cert_chain = dial_.own.certPem;
    creds = grpc::SslCredentials(tls);
    // The target is a socket path or an IP address, so the name to match against the certificate
    // has to be given explicitly; GenerateIdentity() issues its certificates for the same name.
    args.SetSslTargetNameOverride("localhost");
  }
  // The channel connects lazily: an unreachable host shows up in the first storage or system view
  // call, not here.
  return grpc::CreateCustomChannel(target, creds, args);
}

// A bad id or a missing announcement fails the call, while a factory error is returned in the
// reply. Neither leaves anything in mounts_.
grpc::Status BackendService::setup(const async::CallInfo& call, const pb::SetupArgs& args,
                                   pb::SetupReply* reply) {
  auto id = MultiplexId(call.server);
  if (!id.ok()) return Failed(id.error());
  // Blocks for up to kBrokerWait while the loop delivers announcements, which is why Setup is
  // placed on the pool.
  auto info = broker_->take(call.ctx, args.broker_id(), kBrokerWait);
  if (!info.ok()) return Failed(info.error());
  auto mount = std::make_shared<Mount>();
  mount->channel = dialBroker(*info);
  mount->storage = std::make_unique<GrpcStorage>(mount->channel, loop_);
  BackendConfig config;
  config.config.insert(args.config().begin(), args.config().end());
  config.backendUUID = args.backenduuid();
  config.system = std::make_shared<GrpcSystemView>(mount->channel, loop_);
  auto backend = factory_(call.ctx, config);
  if (!backend.ok()) {
    reply->set_err(backend.error().message());
    return grpc::Status::OK;
  }
  // The factory can succeed and still return a null pointer, which the setup call below would
  // dereference.
  if (!*backend) {
    reply->set_err("plugin factory returned a nil backend");
    return grpc::Status::OK;
  }
  (*backend)->setup(config);
  mount->backend = std::move(*backend);
  // Publishing comes last, so lookup() cannot return a mount whose backend is not set up. A second
  // Setup with the same id replaces the entry; calls that already hold the old mount finish on it.
  std::lock_guard<std::mutex> lock(mu_);
  mounts_[*id] = std::move(mount);
  return grpc::Status::OK;
}

// Callers must return answer if it is set, since mount and req are filled only without it. Reply
// needs an err field for conversion errors.
template <class Reply>
BackendService::Addressed BackendService::address(const async::CallInfo& call, const pb::Request& in,
                                                  Reply* reply) {
  Addressed a;
  auto mount = lookup(call.server);
  if (!mount.ok()) {
    a.answer = Failed(mount.error());
    return a;
  }
  auto req = RequestFromProto(in);
  if (!req.ok()) {
    ErrorToProto(req.error(), reply->mutable_err());
    a.answer = grpc::Status::OK;
    return a;
  }
  a.mount = std::move(*mount);
  a.req = std::move(*req);
  // A raw pointer into the mount: the request is valid only while a.mount is held, so the two stay
  // together in Addressed.
  a.req.storage = a.mount->storage.get();
  return a;
}

std::optional<grpc::Status> BackendService::handleRequest(const async::CallInfo& call,
                                                          const pb::HandleRequestArgs& args,
                                                          pb::HandleRequestReply* reply,
                                                          std::optional<Placed>& slot) {
  // Emptied at once, so that the slot holds something afterwards only when a second run is asked
  // for. The mount is looked up anew below; since placed keeps its own mount alive, equal pointers
  // can only mean the same mount.
  std::optional<Placed> placed = std::move(slot);
  slot.reset();
  Addressed a = address(call, args.request(), reply);
  if (a.answer) return *a.answer;
  a.req.mayBlock = call.mayBlock;
  // The route found when the call was placed, unless its mount was set up
  // again since.
  Backend::Routed routed = placed && placed->mount == a.mount
                               ? std::move(placed->routed)
                               : a.mount->backend->route(a.req.operation, a.req.path);
  auto result = a.mount->backend->handleRequest(call.ctx, a.req, routed);
  // The backend met work it may not do on the loop. The reply is still unwritten here, so the
  // second run starts clean; it converts the request again but keeps the route. With mayBlock set,
  // the same error is an ordinary answer.
  if (!call.mayBlock && !result.ok() && result.error().Is(ErrMustBlock)) {
    slot = Placed{std::move(a.mount), std::move(routed)};  // for the run on a worker
    return std::nullopt;
  }
  ReplyToProto(result, reply);
  return grpc::Status::OK;
}

grpc::Status BackendService::handleExistenceCheck(const async::CallInfo& call,
                                                  const pb::HandleExistenceCheckArgs& args,
                                                  pb::HandleExistenceCheckReply* reply) {
  Addressed a = address(call, args.request(), reply);
  if (a.answer) return *a.answer;
  ExistenceResult r = a.mount->backend->handleExistenceCheck(call.ctx, a.req);
  // Both flags are sent even when the check also reports an error.
  reply->set_check_found(r.checkFound);
  reply->set_exists(r.exists);
  if (r.err) ErrorToProto(r.err, reply->mutable_err());
  return grpc::Status::OK;
}

grpc::Status BackendService::specialPaths(const async::CallInfo& call, pb::SpecialPathsReply* reply) {
  auto mount = lookup(call.server);
  if (!mount.ok()) return Failed(mount.error());
  auto* paths = reply->mutable_paths();
  for (const auto& p : (*mount)->backend->unauthenticatedPaths) paths->add_unauthenticated(p);
  return grpc::Status::OK;
}

grpc::Status BackendService::initialize(const async::CallInfo& call, pb::InitializeReply* reply) {
  auto mount = lookup(call.server);
  if (!mount.ok()) return Failed(mount.error());
  const auto& backend = (*mount)->backend;
  // The hook is optional; without one, Initialize succeeds with an empty reply.
  if (backend->initialize) {
    if (Error err = backend->initialize(call.ctx)) ErrorToProto(err, reply->mutable_err());
  }
  return grpc::Status::OK;
}

// Matches the id exactly, without the fallback to "" that lookup() has, so an unknown id cannot
// remove the single instance.
grpc::Status BackendService::cleanup(const async::CallInfo& call) {
  auto id = MultiplexId(call.server);
  if (!id.ok()) return Failed(id.error());
  std::shared_ptr<Mount> mount;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = mounts_.find(*id);
    if (it == mounts_.end()) return Failed(Error::New("no backend instance found"));
    // Taken out under the lock, but the hook runs after its release, so a slow cleanup does not
    // hold up lookups for other mounts.
    mount = std::move(it->second);
    mounts_.erase(it);
  }
  if (mount->backend->cleanup) mount->backend->cleanup(call.ctx);
  return grpc::Status::OK;
}

grpc::Status BackendService::invalidateKey(const async::CallInfo& call,
                                           const pb::InvalidateKeyArgs& args) {
  auto mount = lookup(call.server);
  if (!mount.ok()) return Failed(mount.error());
  // A backend without this hook ignores the key, though an unknown mount still fails the call.
  if ((*mount)->backend->invalidateKey) (*mount)->backend->invalidateKey(call.ctx, args.key());
  return grpc::Status::OK;
}

void BackendService::clear() {
  // Declared outside the locked block so that the mounts are released after mu_ is free. The
  // backends' cleanup hooks are not called here.
  std::map<std::string, std::shared_ptr<Mount>> mounts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mounts.swap(mounts_);
  }
}

}  // namespace orvane::plugin::server
