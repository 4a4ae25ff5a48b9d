/*
 * Serves the host's backend calls through gRPC's callback API. Setup dials the host's brokered
 * server, has the factory build a backend and stores both as a mount under the call's multiplex
 * id; later calls find the mount by that id, and Cleanup takes it out. Work that may block goes
 * through deferred to the worker pool, while short answers finish on the calling thread. The mount
 * map is shared under mu_, which is released before backend callbacks run, because callers work on
 * their own shared reference. Failures of the factory, the request data or a handler travel inside
 * an OK reply; a bad id, a missing mount or a failed broker wait becomes a gRPC status.
 */
#include "internal/plugin/server/services.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <climits>

#include "internal/plugin/server/translate.h"

namespace orvane::plugin::server {
namespace {

using base::Context;
using base::Error;

// How long Setup waits for the broker announcement of its mount.
constexpr auto kBrokerWait = std::chrono::seconds(5);

// Carries over the message alone; other details of the error, such as an HTTP status, do not reach
// the host this way.
grpc::Status Failed(const Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.message());
}

// A context that ends at the call's deadline.
std::pair<Context, base::CancelFunc> CallContextOf(const grpc::CallbackServerContext* ctx) {
  // The remaining time is measured here, not at arrival, so time spent queued or waiting is
  // already gone. In Setup, a call with a 30 second deadline that spent 4 seconds before this
  // point leaves the factory about 26.
  auto deadline = ctx->deadline();
  auto now = std::chrono::system_clock::now();
  // A call without a deadline reports a time at the far end of the clock's range. A deadline a
  // year (8760 hours) or more ahead is therefore treated as none, and no timeout is derived from
  // it.
  if (deadline >= now + std::chrono::hours(24 * 365)) return base::WithCancel(Context::Background());
  return base::WithTimeout(Context::Background(),
                           std::chrono::duration_cast<base::Clock::duration>(deadline - now));
}

// Tells three cases apart: no entry gives an empty id and succeeds, one non-empty entry gives that
// id, and several entries or an empty value are errors. An explicit empty value must fail, or it
// would pass for a host that sends no id.
base::Result<std::string> MultiplexId(const grpc::CallbackServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  auto range = md.equal_range("multiplex_id");
  size_t n = static_cast<size_t>(std::distance(range.first, range.second));
  if (n == 0) return std::string();  // a host that does not multiplex
  if (n != 1) {
    return Error::New("unexpected number of IDs in metadata: (" + std::to_string(n) + ")");
  }
  // Metadata values are string_refs without a terminating zero, so the copy needs the explicit
  // length.
  std::string id(range.first->second.data(), range.first->second.size());
  if (id.empty()) return Error::New("empty multiplex ID in metadata");
  return id;
}

}  // namespace

// Runs fn on the pool and finishes the call with the status it returns. The handler itself returns
// at once, so fn must not capture its locals by reference; ctx, args and reply may be captured as
// pointers because gRPC keeps them until the call is finished. fn must not call Finish itself, as
// a call can be finished once.
template <class Fn>
grpc::ServerUnaryReactor* BackendService::deferred(grpc::CallbackServerContext* ctx, Fn fn) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  pool_->submit([reactor, fn = std::move(fn)]() mutable { reactor->Finish(fn()); });
  return reactor;
}

// Returns a shared reference rather than a pointer into the map, so the mount outlives a
// concurrent Cleanup or clear for as long as the caller holds it.
base::Result<std::shared_ptr<Mount>> BackendService::lookup(
    const grpc::CallbackServerContext* ctx) {
  auto id = MultiplexId(ctx);
  if (!id.ok()) return id.error();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = mounts_.find(*id);
  // An id that has no mount of its own also lands here, not just a call without an id.
  if (it == mounts_.end()) it = mounts_.find("");  // the single, non-multiplexed instance
  if (it == mounts_.end()) return Error::New("no backend instance found");
  return it->second;
}

// Creating a channel does not connect it, so an unreachable host shows up at the first call over
// the channel and not in Setup.
std::shared_ptr<grpc::Channel> BackendService::dialBroker(const ::plugin::ConnInfo& info) const {
  grpc::ChannelArguments args;
  // gRPC limits received messages to 4 MB by default; storage values larger than that would
  // otherwise fail.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  std::string target =
      info.network() == "unix" ? "unix:" + info.address() : "ipv4:" + info.address();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (dial_.hostCertPem.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions tls;
    // Replaces the default root certificates, so the host's certificate is the one the server is
    // checked against. The key and chain below identify this process to the host.
    tls.pem_root_certs = dial_.hostCertPem;
    tls.pem_private_key = dial_.own.keyPem;
    tls.pem_cert_chain = dial_.own.certPem;
    creds = grpc::SslCredentials(tls);
    // The certificate is checked for this name instead of the target, which is a socket path or an
    // IP address.
    args.SetSslTargetNameOverride("localhost");
  }
  return grpc::CreateCustomChannel(target, creds, args);
}

// Builds the mount completely before storing it, so a failure at any step leaves the map as it
// was. The factory runs without mu_, so a slow one does not hold up calls to other mounts.
grpc::ServerUnaryReactor* BackendService::Setup(grpc::CallbackServerContext* ctx,
                                                const pb::SetupArgs* args,
                                                pb::SetupReply* reply) {
  auto id = MultiplexId(ctx);
  return deferred(ctx, [this, ctx, args, reply, id]() -> grpc::Status {
    if (!id.ok()) return Failed(id.error());
    // May hold a worker for the full kBrokerWait, which is why this cannot run on the calling
    // thread.
    auto info = broker_->take(args->broker_id(), kBrokerWait);
    if (!info.ok()) return Failed(info.error());
    auto mount = std::make_shared<Mount>();
    mount->channel = dialBroker(*info);
    mount->storage = std::make_unique<GrpcStorage>(mount->channel);
    BackendConfig config;
    config.config.insert(args->config().begin(), args->config().end());
    config.backendUUID = args->backenduuid();
    config.system = std::make_shared<GrpcSystemView>(mount->channel);
    auto [cctx, cancel] = CallContextOf(ctx);
    auto backend = factory_(cctx, config);
    cancel();
    // The call itself worked, so the factory's error goes into the reply and the status stays OK.
    if (!backend.ok()) {
      reply->set_err(backend.error().message());
      return grpc::Status::OK;
    }
    if (!*backend) {
      reply->set_err("plugin factory returned a nil backend");
      return grpc::Status::OK;
    }
    (*backend)->setup(config);
    // Stored last, after setup has returned, so lookup cannot hand out a half-built mount. A
    // second Setup with the same id replaces the earlier mount; calls still using that one keep it
    // alive.
    mount->backend = std::move(*backend);
    std::lock_guard<std::mutex> lock(mu_);
    mounts_[*id] = std::move(mount);
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackendService::HandleRequest(grpc::CallbackServerContext* ctx,
                                                        const pb::HandleRequestArgs* args,
                                                        pb::HandleRequestReply* reply) {
  return deferred(ctx, [this, ctx, args, reply]() -> grpc::Status {
    auto mount = lookup(ctx);
    if (!mount.ok()) return Failed(mount.error());
    auto req = RequestFromProto(args->request());
    if (!req.ok()) {
      ErrorToProto(req.error(), reply->mutable_err());
      return grpc::Status::OK;
    }
    // A raw pointer into the mount, valid because the local mount reference lasts until the
    // handler has returned. A request kept beyond this call would not extend that.
    req->storage = (*mount)->storage.get();
    auto [cctx, cancel] = CallContextOf(ctx);
    // The reply is filled before cancel, so the context is still live throughout the handler.
    ReplyToProto((*mount)->backend->handleRequest(cctx, *req), reply);
    cancel();
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackendService::HandleExistenceCheck(
    grpc::CallbackServerContext* ctx, const pb::HandleExistenceCheckArgs* args,
    pb::HandleExistenceCheckReply* reply) {
  return deferred(ctx, [this, ctx, args, reply]() -> grpc::Status {
    auto mount = lookup(ctx);
    if (!mount.ok()) return Failed(mount.error());
    auto req = RequestFromProto(args->request());
    if (!req.ok()) {
      ErrorToProto(req.error(), reply->mutable_err());
      return grpc::Status::OK;
    }
    req->storage = (*mount)->storage.get();
    auto [cctx, cancel] = CallContextOf(ctx);
    ExistenceResult r = (*mount)->backend->handleExistenceCheck(cctx, *req);
    cancel();
    reply->set_check_found(r.checkFound);
    reply->set_exists(r.exists);
    // Both flags are set even when there is an error, so the host receives them together.
    if (r.err) ErrorToProto(r.err, reply->mutable_err());
    return grpc::Status::OK;
  });
}

// Copies a list and calls no backend code, so it finishes on the calling thread without the pool.
grpc::ServerUnaryReactor* BackendService::SpecialPaths(grpc::CallbackServerContext* ctx,
                                                       const pb::Empty*,
                                                       pb::SpecialPathsReply* reply) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  auto mount = lookup(ctx);
  if (!mount.ok()) {
    reactor->Finish(Failed(mount.error()));
    return reactor;
  }
  auto* paths = reply->mutable_paths();
  for (const auto& p : (*mount)->backend->unauthenticatedPaths) paths->add_unauthenticated(p);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Looks up no mount, so it gives the same answer before Setup and after Cleanup.
grpc::ServerUnaryReactor* BackendService::Type(grpc::CallbackServerContext* ctx, const pb::Empty*,
                                               pb::TypeReply* reply) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reply->set_type(2);  // auth
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* BackendService::Initialize(grpc::CallbackServerContext* ctx,
                                                     const pb::InitializeArgs*,
                                                     pb::InitializeReply* reply) {
  return deferred(ctx, [this, ctx, reply]() -> grpc::Status {
    auto mount = lookup(ctx);
    if (!mount.ok()) return Failed(mount.error());
    const auto& backend = (*mount)->backend;
    // The callback is optional; without it the call succeeds with an empty reply.
    if (backend->initialize) {
      auto [cctx, cancel] = CallContextOf(ctx);
      Error err = backend->initialize(cctx);
      cancel();
      if (err) ErrorToProto(err, reply->mutable_err());
    }
    return grpc::Status::OK;
  });
}

// Matches the exact id, without lookup's fallback, so an unknown id cannot remove the
// non-multiplexed mount. Repeating the call for the same id fails, because the entry is gone.
grpc::ServerUnaryReactor* BackendService::Cleanup(grpc::CallbackServerContext* ctx,
                                                  const pb::Empty*, pb::Empty*) {
  return deferred(ctx, [this, ctx]() -> grpc::Status {
    auto id = MultiplexId(ctx);
    if (!id.ok()) return Failed(id.error());
    std::shared_ptr<Mount> mount;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = mounts_.find(*id);
      if (it == mounts_.end()) return Failed(Error::New("no backend instance found"));
      // Taken out of the map before the callback runs: new calls no longer find this entry, and
      // mu_ is free while the backend cleans up.
      mount = std::move(it->second);
      mounts_.erase(it);
    }
    if (mount->backend->cleanup) {
      auto [cctx, cancel] = CallContextOf(ctx);
      mount->backend->cleanup(cctx);
      cancel();
    }
    return grpc::Status::OK;
  });
}

grpc::ServerUnaryReactor* BackendService::InvalidateKey(grpc::CallbackServerContext* ctx,
                                                        const pb::InvalidateKeyArgs* args,
                                                        pb::Empty*) {
  return deferred(ctx, [this, ctx, args]() -> grpc::Status {
    auto mount = lookup(ctx);
    if (!mount.ok()) return Failed(mount.error());
    if ((*mount)->backend->invalidateKey) {
      auto [cctx, cancel] = CallContextOf(ctx);
      (*mount)->backend->invalidateKey(cctx, args->key());
      cancel();
    }
    return grpc::Status::OK;
  });
}

// Swaps the map out under the lock and lets the mounts go after it is released, so backend
// destructors do not run with mu_ held. The cleanup callbacks are not called here.
void BackendService::clear() {
  std::map<std::string, std::shared_ptr<Mount>> mounts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mounts.swap(mounts_);
  }
}

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext* ctx,
                                                      const ::plugin::Empty*, ::plugin::Empty*) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  // Finished before the signal is raised, so the reply is under way when the thread in wait()
  // wakes and may begin to end the process.
  reactor->Finish(grpc::Status::OK);
  signal_->raise();
  return reactor;
}

grpc::ServerUnaryReactor* MultiplexingService::MultiplexingSupport(
    grpc::CallbackServerContext* ctx, const pluginutil::multiplexing::MultiplexingSupportRequest*,
    pluginutil::multiplexing::MultiplexingSupportResponse* reply) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reply->set_supported(true);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* VersionService::Version(grpc::CallbackServerContext* ctx,
                                                  const logical::Empty*, logical::VersionReply*) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  reactor->Finish(grpc::Status::OK);  // no self-reported version
  return reactor;
}

namespace {

class QuietStdio final : public grpc::ServerWriteReactor<::plugin::StdioData> {
 public:
  // The stream stays open until it is cancelled. Finish is still required then, since OnDone does
  // not run without it and the object would leak.
  void OnCancel() override { Finish(grpc::Status::OK); }
  // The last callback gRPC makes on a reactor, so the object can delete itself here; it must
  // therefore be allocated with new.
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerWriteReactor<::plugin::StdioData>* StdioService::StreamStdio(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  return new QuietStdio();
}

}  // namespace orvane::plugin::server
