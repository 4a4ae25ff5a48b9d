/*
 * Carries gRPC traffic in both directions between the host and a plugin process. Connect() builds
 * one channel with a stub for each service the plugin offers; openStreams() then starts the
 * long-lived broker and stdio streams, and announce() uses the broker stream to tell the plugin
 * which socket serves a mount. BrokeredServer is the opposite direction: it listens on its own
 * unix socket and answers storage calls from the Store and system view calls from fixed settings.
 * Both sides use mutual TLS when a plugin certificate is known and plain connections otherwise, so
 * the two choices have to agree.
 */
#include "tools/plugin-host/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>

namespace orvane::pluginhost {

using base::Error;
using base::Result;

std::string SocketDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

std::string FreshSocketPath() {
  std::string dir = SocketDir();
  std::random_device rd;
  // Both bounds are inclusive, so the name gets nine or ten digits.
  std::uniform_int_distribution<uint64_t> digits(100000000, 9999999999ULL);
  for (;;) {
    std::string path = dir + "/plugin" + std::to_string(digits(rd));
    struct stat st;
    // lstat does not follow links, so a dangling symlink also counts as a taken name.
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
}

Result<std::unique_ptr<PluginConnection>> PluginConnection::Connect(const Handshake& hs,
                                                                    const TlsIdentity& host) {
  auto c = std::make_unique<PluginConnection>();
  grpc::ChannelArguments args;
  // Lifts gRPC's default limit of 4 MB on received messages.
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // A unix address such as /tmp/plugin123456789 becomes "unix:/tmp/plugin123456789"; any other
  // network is taken as an IPv4 "host:port".
  std::string target = hs.network == "unix" ? "unix:" + hs.address : "ipv4:" + hs.address;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (hs.serverCertDer.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    c->pluginCertPem_ = plugin::server::CertPemFromDer(hs.serverCertDer);
    grpc::SslCredentialsOptions tls;
    // The plugin's certificate is the sole root, so the system's certificate authorities play no
    // part in this connection.
    tls.pem_root_certs = c->pluginCertPem_;
    tls.pem_private_key = host.keyPem;
    tls.pem_cert_chain = host.certPem;
    creds = grpc::SslCredentials(tls);
    // The target is a socket path or an IP address, so the certificate's name is checked against
    // "localhost" instead.
    args.SetSslTargetNameOverride("localhost");
  }
  c->channel_ = grpc::CreateCustomChannel(target, creds, args);
  c->backend_ = pb::Backend::NewStub(c->channel_);
  c->controller_ = ::plugin::GRPCController::NewStub(c->channel_);
  c->multiplexing_ = pluginutil::multiplexing::PluginMultiplexing::NewStub(c->channel_);
  c->health_ = grpc::health::v1::Health::NewStub(c->channel_);
  c->version_ = logical::PluginVersion::NewStub(c->channel_);
  c->brokerStub_ = ::plugin::GRPCBroker::NewStub(c->channel_);
  c->stdioStub_ = ::plugin::GRPCStdio::NewStub(c->channel_);
  return c;
}

PluginConnection::~PluginConnection() { close(); }

// Does nothing on a second call. opened_ and closed_ are read and written without a lock, so
// callers must not run this and close() at the same time.
void PluginConnection::openStreams() {
  if (opened_) return;
  opened_ = true;
  broker_ = brokerStub_->StartStream(&brokerCtx_);
  // The incoming messages are discarded, but they must be read: an undrained stream would fill its
  // flow-control window and stall the sender. Read() returns false once the stream ends or is
  // cancelled, which ends the thread.
  brokerReader_ = std::thread([this] {
    ::plugin::ConnInfo ignored;
    while (broker_->Read(&ignored)) {
    }
  });
  // Drains the plugin's output in the same way; the reader belongs to this thread, which therefore
  // also finishes it.
  stdioReader_ = std::thread([this] {
    google::protobuf::Empty req;
    auto reader = stdioStub_->StreamStdio(&stdioCtx_, req);
    ::plugin::StdioData data;
    while (reader->Read(&data)) {
    }
    (void)reader->Finish();
  });
}

Error PluginConnection::announce(uint32_t id, const std::string& socketPath) {
  ::plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_network("unix");
  info.set_address(socketPath);
  // gRPC allows one outstanding Write per stream, so announcements take turns. The reader thread
  // needs no lock, since one Read may run beside one Write.
  std::lock_guard<std::mutex> lock(brokerMu_);
  // Also the result when openStreams() has not run yet, because broker_ is still null.
  if (!broker_ || !broker_->Write(info)) return Error::New("broker stream is closed");
  return Error();
}

void PluginConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (!opened_) return;
  // Cancelling must come before the joins, since both threads block in Read() and would otherwise
  // wait for the plugin to end the streams. broker_ is finished last, when its reader is gone.
  brokerCtx_.TryCancel();
  stdioCtx_.TryCancel();
  if (brokerReader_.joinable()) brokerReader_.join();
  if (stdioReader_.joinable()) stdioReader_.join();
  (void)broker_->Finish();
}

// --- brokered storage and system view ----------------------------------------

// Answered inline on gRPC's callback threads: each call is a short look-up
// in the store, and the callback threads are shared by every mount's server
// where a synchronous server keeps its own polling threads per mount.
struct BrokeredServer::Services {
  class StorageImpl final : public pb::Storage::CallbackService {
   public:
    StorageImpl(Store* s, std::string m) : store(s), mount(std::move(m)) {}
    grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx, const pb::StorageGetArgs* a,
                                  pb::StorageGetReply* r) override {
      // Store failures travel in the reply's err field while the RPC status stays OK. A missing
      // key is not an error: the reply then has neither err nor entry.
      auto v = store->get(mount, a->key());
      if (!v.ok()) {
        r->set_err(v.error().message());
      } else if (v->has_value()) {
        r->mutable_entry()->set_key(a->key());
        r->mutable_entry()->set_value(std::move(**v));
      }
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* Put(grpc::CallbackServerContext* ctx, const pb::StoragePutArgs* a,
                                  pb::StoragePutReply* r) override {
      if (Error err = store->put(mount, a->entry().key(), a->entry().value())) r->set_err(err.message());
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* Delete(grpc::CallbackServerContext* ctx,
                                     const pb::StorageDeleteArgs* a,
                                     pb::StorageDeleteReply* r) override {
      if (Error err = store->remove(mount, a->key())) r->set_err(err.message());
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* ctx, const pb::StorageListArgs* a,
                                   pb::StorageListReply* r) override {
      auto keys = store->list(mount, a->prefix());
      if (!keys.ok()) {
        r->set_err(keys.error().message());
      } else {
        for (const auto& k : *keys) r->add_keys(k);
      }
      return Done(ctx);
    }
    Store* store;
    std::string mount;
  };

  class SystemViewImpl final : public pb::SystemView::CallbackService {
   public:
    explicit SystemViewImpl(MountSettings s) : settings(s) {}
    grpc::ServerUnaryReactor* DefaultLeaseTTL(grpc::CallbackServerContext* ctx, const pb::Empty*,
                                              pb::TTLReply* r) override {
      r->set_ttl(settings.defaultLeaseTTLNanos);
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* MaxLeaseTTL(grpc::CallbackServerContext* ctx, const pb::Empty*,
                                          pb::TTLReply* r) override {
      r->set_ttl(settings.maxLeaseTTLNanos);
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* LocalMount(grpc::CallbackServerContext* ctx, const pb::Empty*,
                                         pb::LocalMountReply* r) override {
      r->set_local(false);
      return Done(ctx);
    }
    grpc::ServerUnaryReactor* MlockEnabled(grpc::CallbackServerContext* ctx, const pb::Empty*,
                                           pb::MlockEnabledReply* r) override {
      r->set_enabled(false);
      return Done(ctx);
    }
    MountSettings settings;
  };

  // Finish() lets gRPC send the reply, so each handler fills it in completely before calling this.
  // The default reactor belongs to the call's context and must not be deleted.
  static grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* ctx) {
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  Services(Store* s, std::string m, MountSettings settings)
      : storage(s, std::move(m)), system(settings) {}
  StorageImpl storage;
  SystemViewImpl system;
};

Result<std::unique_ptr<BrokeredServer>> BrokeredServer::Start(Store* store, std::string mount,
                                                              MountSettings settings,
                                                              const TlsIdentity& host,
                                                              const std::string& pluginCertPem) {
  auto s = std::unique_ptr<BrokeredServer>(new BrokeredServer());
  s->path_ = FreshSocketPath();
  s->services_ = std::make_unique<Services>(store, std::move(mount), settings);
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (pluginCertPem.empty()) {
    creds = grpc::InsecureServerCredentials();
  } else {
    // A client without a certificate that verifies against the plugin's is turned away during the
    // TLS handshake.
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = pluginCertPem;
    tls.pem_key_cert_pairs.push_back({host.keyPem, host.certPem});
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + s->path_, creds);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  // The builder keeps bare pointers to the services, so services_ must outlive server_; the member
  // order in the class ensures this on destruction.
  builder.RegisterService(&s->services_->storage);
  builder.RegisterService(&s->services_->system);
  s->server_ = builder.BuildAndStart();
  // BuildAndStart() returns null on failure. Destroying s is then harmless because stop() returns
  // at once without a server.
  if (!s->server_) return Error::New("failed to listen on " + s->path_);
  return s;
}

BrokeredServer::~BrokeredServer() { stop(); }

void BrokeredServer::stop() {
  if (!server_) return;
  // Running calls get one second to end before gRPC cancels them.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // The null pointer also marks the server as stopped, so a later stop() or the destructor does
  // not unlink the path again.
  server_.reset();
  ::unlink(path_.c_str());
}

}  // namespace orvane::pluginhost
