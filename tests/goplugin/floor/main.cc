// orvane-goplugin-floor: the least a C++ backend plugin can do on the
// transport our plugins use, as the benchmark's floor. The same go-plugin
// handshake, automatic mutual TLS, gRPC and multiplexed backend protocol 5,
// but hand-written gRPC serving instead of our serving layer, and
// no framework: a role read is one brokered storage Get whose value is the
// reply's data; any other path is answered "unsupported path" at once.
// Every method is served on completion queues, each polled by one thread;
// HandleRequest on all of them, the rest on the first.
// Not shipped.
#include <signal.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "goplugin.grpc.pb.h"
#include "health.grpc.pb.h"
#include "internal/base/base64.h"
#include "internal/plugin/server/identity.h"
#include "multiplexing.grpc.pb.h"

namespace {

using orvane::plugin::server::TlsIdentity;

// An unset variable and an empty one both give "", so callers test only empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes past the stdio buffers and loops, since one write may take only part of the text. An
// interrupted write is tried again; any other error drops the rest without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// What a completion queue tag points at.
class Tag {
 public:
  // Called by the thread that polls the queue, with the ok its event carried. The tag may delete
  // itself in here, so the caller must not touch it afterwards.
  virtual void proceed(bool ok) = 0;

 protected:
  // Protected and not virtual: nothing can delete through a Tag pointer, and the final classes
  // below delete themselves.
  ~Tag() = default;
};

template <class Service, class Req, class Rep>
using RequestOf = void (Service::*)(grpc::ServerContext*, Req*, grpc::ServerAsyncResponseWriter<Rep>*,
                                    grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

// One call of a rare unary method: answered by handle(context, request,
// reply, done), which calls done once, on any thread.
template <class Service, class Req, class Rep>
class Rare final : public Tag {
 public:
  using Done = std::function<void(grpc::Status)>;
  using Handle = std::function<void(const grpc::ServerContext&, const Req&, Rep*, Done)>;

  // Posts the first waiting call; each arrival posts the next. The server must be started before
  // this, as gRPC takes requests only from then on. The handler sits behind a shared_ptr, so that
  // all the calls of one method share it.
  static void serve(Service* service, grpc::ServerCompletionQueue* cq, RequestOf<Service, Req, Rep> request,
                    Handle handle) {
    new Rare(service, cq, request, std::make_shared<Handle>(std::move(handle)));
  }

  void proceed(bool ok) override {
    // Two events reach this object. An arrival with ok false means the server is shutting down;
    // the second event is the end of Finish, where the object is done with whether or not the
    // reply got out.
    if (!ok || answered_) {
      delete this;
      return;
    }
    answered_ = true;
    // Posted before the handler runs, so that another call of the method can arrive while this one
    // is unanswered, as a Setup is until its announcement comes.
    new Rare(service_, cq_, request_, handle_);
    (*handle_)(server_, req_, &rep_, [this](grpc::Status status) { responder_.Finish(rep_, status, this); });
  }

 private:
  Rare(Service* service, grpc::ServerCompletionQueue* cq, RequestOf<Service, Req, Rep> request,
       std::shared_ptr<Handle> handle)
      : service_(service), cq_(cq), request_(request), handle_(std::move(handle)), responder_(&server_) {
    (service_->*request_)(&server_, &req_, &responder_, cq_, cq_, this);
  }

  Service* service_;
  grpc::ServerCompletionQueue* cq_;
  RequestOf<Service, Req, Rep> request_;
  std::shared_ptr<Handle> handle_;
  // The context, the request and the reply are members because gRPC reads and writes them between
  // events, after proceed has returned.
  grpc::ServerContext server_;
  grpc::ServerAsyncResponseWriter<Rep> responder_;
  Req req_;
  Rep rep_;
  bool answered_ = false;
};

// The connection announcements of the broker, and the Setup calls waiting
// for theirs.
class Broker {
 public:
  using Claim = std::function<void(const plugin::ConnInfo&)>;

  plugin::GRPCBroker::AsyncService* service() { return &service_; }
  void serve(grpc::ServerCompletionQueue* cq) { new Stream(this, cq); }

  // The announcement and the Setup that needs it come in either order, and the first to arrive is
  // stored. If id 7 is announced first, it rests in announced_ until claim(7) takes it out and
  // runs at once; otherwise the claim rests in waiting_ until deliver finds it.
  void claim(uint32_t id, Claim claim) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = announced_.find(id);
    if (it == announced_.end()) {
      waiting_[id] = std::move(claim);
      return;
    }
    plugin::ConnInfo info = std::move(it->second);
    announced_.erase(it);
    // Unlocked before the callback, which dials and answers a call: other ids need not wait for
    // that, and a callback that came back to the broker would not deadlock.
    lock.unlock();
    claim(info);
  }

 private:
  // The mirror image of claim. The waiting entry is moved out and erased under the lock, so one
  // claim cannot run twice.
  void deliver(const plugin::ConnInfo& info) {
    std::unique_lock<std::mutex> lock(mu_);
    auto it = waiting_.find(info.service_id());
    if (it == waiting_.end()) {
      announced_[info.service_id()] = info;
      return;
    }
    Claim claim = std::move(it->second);
    waiting_.erase(it);
    lock.unlock();
    claim(info);
  }

  // One host stream: announcements until the host ends it.
  class Stream final : public Tag {
   public:
    // Each stream object waits for one host stream. Nothing is ever written to it; the plugin only
    // listens.
    Stream(Broker* broker, grpc::ServerCompletionQueue* cq) : broker_(broker), cq_(cq), stream_(&ctx_) {
      broker_->service_.RequestStartStream(&ctx_, &stream_, cq_, cq_, this);
    }
    void proceed(bool ok) override {
      switch (step_) {
        case Step::Arriving:
          if (!ok) break;
          // The next stream is awaited before this one is read, so that a further host stream can
          // open while this one lasts.
          new Stream(broker_, cq_);
          step_ = Step::Reading;
          stream_.Read(&in_, this);
          return;
        case Step::Reading:
          if (ok) {
            broker_->deliver(in_);
            // Only one Read is outstanding at a time, and it overwrites in_. deliver copies what
            // it keeps, so the message can be reused here.
            stream_.Read(&in_, this);
            return;
          }
          // A failed Read means that no more messages will come. The stream still has to be
          // finished, and the object must stay alive until that event.
          step_ = Step::Finishing;
          stream_.Finish(grpc::Status::OK, this);
          return;
        case Step::Finishing:
          break;
      }
      delete this;
    }

   private:
    enum class Step { Arriving, Reading, Finishing };
    Broker* broker_;
    grpc::ServerCompletionQueue* cq_;
    grpc::ServerContext ctx_;
    grpc::ServerAsyncReaderWriter<plugin::ConnInfo, plugin::ConnInfo> stream_;
    plugin::ConnInfo in_;
    Step step_ = Step::Arriving;
  };

  plugin::GRPCBroker::AsyncService service_;
  std::mutex mu_;
  // Both maps are guarded by mu_, and an id leaves its map when its other half turns up.
  std::map<uint32_t, plugin::ConnInfo> announced_;
  std::map<uint32_t, Claim> waiting_;
};

struct Mount {
  std::unique_ptr<pb::Storage::Stub> storage;
};

class Backend {
 public:
  Backend(Broker* broker, TlsIdentity own, std::string hostCert)
      : broker_(broker), own_(std::move(own)), hostCert_(std::move(hostCert)) {}

  pb::Backend::AsyncService* service() { return &service_; }
  // The rare methods on cq; HandleRequest is served by Call.
  void serveRare(grpc::ServerCompletionQueue* cq);

  // Null when no Setup has completed for the call's id. The shared_ptr keeps the mount alive for
  // the caller even if Cleanup erases it meanwhile; the shared lock lets several queue threads
  // look up at once.
  std::shared_ptr<Mount> lookup(const grpc::ServerContext& ctx) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = mounts_.find(MultiplexId(ctx));
    return it == mounts_.end() ? nullptr : it->second;
  }

 private:
  static std::string MultiplexId(const grpc::ServerContext& ctx) {
    auto it = ctx.client_metadata().find("multiplex_id");
    // The metadata value is not null-terminated, hence the explicit length. A call without the
    // header maps to "", which works as a key like any other: Setup stores under it and later
    // calls find it.
    return it == ctx.client_metadata().end() ? std::string() : std::string(it->second.data(), it->second.size());
  }

  std::shared_ptr<grpc::Channel> dial(const plugin::ConnInfo& info) const {
    grpc::ChannelArguments args;
    // Lifts gRPC's default limit of 4 MB on received messages, so that large storage values pass.
    args.SetMaxReceiveMessageSize(INT_MAX);
    args.SetMaxSendMessageSize(INT_MAX);
    std::string target = info.network() == "unix" ? "unix:" + info.address() : "ipv4:" + info.address();
    if (hostCert_.empty()) return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    grpc::SslCredentialsOptions tls;
    // The host's certificate is the only root, and our own pair is the client certificate, so both
    // ends prove themselves with the certificates exchanged at the handshake.
    tls.pem_root_certs = hostCert_;
    tls.pem_private_key = own_.keyPem;
    tls.pem_cert_chain = own_.certPem;
    // The target is a socket path or an IP address, so the name to check in the host's certificate
    // has to be given.
    args.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
  }

  pb::Backend::AsyncService service_;
  Broker* broker_;
  TlsIdentity own_;
  std::string hostCert_;
  // Guards mounts_: exclusive in Setup and Cleanup, shared in lookup.
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Mount>> mounts_;
};

void Backend::serveRare(grpc::ServerCompletionQueue* cq) {
  using S = pb::Backend::AsyncService;
  auto ok = [](auto&, auto&, auto*, auto done) { done(grpc::Status::OK); };
  Rare<S, pb::SetupArgs, pb::SetupReply>::serve(
      &service_, cq, &S::RequestSetup,
      [this](const grpc::ServerContext& ctx, const pb::SetupArgs& args, auto*, auto done) {
        // The claim may run after this handler has returned, on the arrival of the announcement,
        // so it carries its own copies of the id and of done.
        broker_->claim(args.broker_id(), [this, id = MultiplexId(ctx), done](const plugin::ConnInfo& info) {
          auto mount = std::make_shared<Mount>();
          mount->storage = pb::Storage::NewStub(dial(info));
          {
            // The mount is stored before done is called, so that the first request the host sends
            // after Setup succeeds finds it. The inner scope drops the lock before the reply.
            std::unique_lock<std::shared_mutex> lock(mu_);
            mounts_[id] = std::move(mount);
          }
          done(grpc::Status::OK);
        });
      });
  Rare<S, pb::Empty, pb::TypeReply>::serve(&service_, cq, &S::RequestType,
                                           [](auto&, auto&, pb::TypeReply* r, auto done) {
                                             r->set_type(2);
                                             done(grpc::Status::OK);
                                           });
  Rare<S, pb::Empty, pb::SpecialPathsReply>::serve(&service_, cq, &S::RequestSpecialPaths, ok);
  Rare<S, pb::InitializeArgs, pb::InitializeReply>::serve(&service_, cq, &S::RequestInitialize, ok);
  Rare<S, pb::Empty, pb::Empty>::serve(&service_, cq, &S::RequestCleanup,
                                       [this](const grpc::ServerContext& ctx, auto&, auto*, auto done) {
                                         {
                                           std::unique_lock<std::shared_mutex> lock(mu_);
                                           // Erasing an unknown id does nothing. Later requests
                                           // with this id get "no backend instance found".
                                           mounts_.erase(MultiplexId(ctx));
                                         }
                                         done(grpc::Status::OK);
                                       });
}

// One HandleRequest from arrival to reply on one completion queue: a role
// read goes to storage first, anything else is answered at once.
class Call final : public Tag {
 public:
  Call(Backend* backend, grpc::ServerCompletionQueue* cq) : backend_(backend), cq_(cq), responder_(&server_) {
    // The same queue is given for the arrival and for the call's later events. With one thread per
    // queue, a Call is never run by two threads at once and needs no lock.
    backend_->service()->RequestHandleRequest(&server_, &args_, &responder_, cq_, cq_, this);
  }

  void proceed(bool ok) override {
    switch (step_) {
      case Step::Arriving:
        if (!ok) break;
        // The successor goes on the same queue before this request is worked on, so a request
        // waiting for storage does not hold up the next.
        new Call(backend_, cq_);
        arrived();
        return;
      case Step::Reading:
        // A key that is not stored gives an OK reply without data. A failed read passes its own
        // status on to the host.
        if (status_.ok() && got_.has_entry()) {
          reply_.mutable_response()->set_data(std::move(*got_.mutable_entry()->mutable_value()));
        }
        finish(status_);
        return;
      case Step::Replying:
        break;
    }
    delete this;
  }

 private:
  enum class Step { Arriving, Reading, Replying };

  void arrived() {
    std::shared_ptr<Mount> mount = backend_->lookup(server_);
    if (!mount) {
      finish(grpc::Status(grpc::StatusCode::UNKNOWN, "no backend instance found"));
      return;
    }
    const std::string& path = args_.request().path();
    // Matches only at position 0: "role/ci" passes, "x/role/ci" does not.
    if (path.rfind("role/", 0) != 0) {
      // A refusal by the backend travels inside the reply, under an OK gRPC status; only a missing
      // mount or a failed read fails the call itself.
      reply_.mutable_err()->set_err_type(6);
      reply_.mutable_err()->set_err_msg("unsupported path");
      finish(grpc::Status::OK);
      return;
    }
    step_ = Step::Reading;
    // The whole path is the storage key, prefix included: a read of "role/ci" gets the entry
    // "role/ci".
    get_.set_key(path);
    // The read completes on this Call's own queue and brings it back to proceed. The client
    // context, the reply and the status are members because gRPC uses them until then.
    read_ = mount->storage->AsyncGet(&client_, get_, cq_);
    read_->Finish(&got_, &status_, this);
  }

  void finish(const grpc::Status& status) {
    // Set before Finish, so that its event leads to the deletion in proceed.
    step_ = Step::Replying;
    responder_.Finish(reply_, status, this);
  }

  Backend* backend_;
  grpc::ServerCompletionQueue* cq_;
  Step step_ = Step::Arriving;
  grpc::ServerContext server_;
  pb::HandleRequestArgs args_;
  pb::HandleRequestReply reply_;
  grpc::ServerAsyncResponseWriter<pb::HandleRequestReply> responder_;
  grpc::ClientContext client_;
  pb::StorageGetArgs get_;
  pb::StorageGetReply got_;
  grpc::Status status_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<pb::StorageGetReply>> read_;
};

// The host's Shutdown ends serving.
class Controller {
 public:
  plugin::GRPCController::AsyncService* service() { return &service_; }
  void serve(grpc::ServerCompletionQueue* cq) {
    using S = plugin::GRPCController::AsyncService;
    Rare<S, plugin::Empty, plugin::Empty>::serve(&service_, cq, &S::RequestShutdown,
                                                 [this](auto&, auto&, auto*, auto done) {
                                                   {
                                                     std::lock_guard<std::mutex> lock(mu_);
                                                     down_ = true;
                                                   }
                                                   // The main thread may wake before the reply to
                                                   // Shutdown is out; the grace period in Run leaves
                                                   // time for it.
                                                   cv_.notify_all();
                                                   done(grpc::Status::OK);
                                                 });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also covers a Shutdown that came before the wait began.
    cv_.wait(lock, [this] { return down_; });
  }

 private:
  plugin::GRPCController::AsyncService service_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;
};

int Run() {
  // The host puts this cookie of the handshake in the environment. Without it, somebody started
  // the program by hand, and it stops before it opens a socket.
  if (Env("VAULT_BACKEND_PLUGIN") != "6669da05-b1c8-4f49-97d9-c8e5bed98e20") {
    WriteAll(2, "a plugin: started by its host only\n");
    return 1;
  }
  // As in our plugins: the distribution's abseil would otherwise update a
  // lock-order graph on every mutex gRPC takes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  auto identity = orvane::plugin::server::GenerateIdentity(orvane::plugin::server::IdentityStyle::Plugin);
  if (!identity.ok()) return 1;
  std::string hostCert = Env("PLUGIN_CLIENT_CERT");
  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // The random suffix keeps processes that share the directory from taking the same socket path.
  std::string path = dir + "/floor" + std::to_string(std::random_device()());

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!hostCert.empty()) {
    // With a host certificate, a client must present one that verifies against it, or the TLS
    // handshake fails. Without one, the socket is served in plain text.
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = hostCert;
    tls.pem_key_cert_pairs.push_back({identity->keyPem, identity->certPem});
    creds = grpc::SslServerCredentials(tls);
  }
  // Declared before the server, the services are destroyed after it. backend keeps a pointer to
  // broker, so broker comes first.
  Broker broker;
  Backend backend(&broker, *identity, hostCert);
  Controller controller;
  pluginutil::multiplexing::PluginMultiplexing::AsyncService multiplexing;
  grpc::health::v1::Health::AsyncService health;
  grpc::ServerBuilder builder;
  // The queues (and so the threads) HandleRequest is served on: one, as in
  // our plugins. More cost gRPC's poller a hand-off per event, more CPU and
  // less throughput; ORVANE_FLOOR_QUEUES (set by a wrapper, as the host
  // passes no environment of its own) shows it.
  int queues = 1;
  // Text that is not a number counts as 0 and is raised to 1; 40 is cut to 16.
  if (const char* q = std::getenv("ORVANE_FLOOR_QUEUES")) queues = std::clamp(std::atoi(q), 1, 16);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  // Queues and services can only be added before BuildAndStart.
  for (int i = 0; i < queues; ++i) cqs.push_back(builder.AddCompletionQueue());
  builder.AddListeningPort("unix:" + path, creds);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  for (grpc::Service* s : std::initializer_list<grpc::Service*>{broker.service(), backend.service(),
                                                                 controller.service(), &multiplexing, &health}) {
    builder.RegisterService(s);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;

  grpc::ServerCompletionQueue* first = cqs.front().get();
  broker.serve(first);
  backend.serveRare(first);
  controller.serve(first);
  {
    using M = pluginutil::multiplexing::PluginMultiplexing::AsyncService;
    Rare<M, pluginutil::multiplexing::MultiplexingSupportRequest, pluginutil::multiplexing::MultiplexingSupportResponse>::
        serve(&multiplexing, first, &M::RequestMultiplexingSupport, [](auto&, auto&, auto* r, auto done) {
          r->set_supported(true);
          done(grpc::Status::OK);
        });
    using H = grpc::health::v1::Health::AsyncService;
    Rare<H, grpc::health::v1::HealthCheckRequest, grpc::health::v1::HealthCheckResponse>::serve(
        &health, first, &H::RequestCheck, [](auto&, auto&, auto* r, auto done) {
          r->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
          done(grpc::Status::OK);
        });
  }
  std::vector<std::thread> threads;
  for (auto& cq : cqs) {
    // One waiting Call seeds each queue, and every arrival replaces itself there. The thread below
    // ends when Next returns false, which happens once the queue is shut down and drained.
    new Call(&backend, cq.get());
    threads.emplace_back([q = cq.get()] {
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
    });
  }

  // Printed only now, because the host connects as soon as it reads the line, and the socket must
  // already be listening. Without TLS it reads like 1|5|unix|/tmp/floor42|grpc| with the
  // certificate field empty.
  std::string line =
      "1|5|unix|" + path + "|grpc|" + (hostCert.empty() ? "" : orvane::base::Base64RawStd(identity->certDer));
  // The extra field goes only to a host that asked about multiplexing over the broker's
  // connection; false declines it. This is separate from the multiplexed backends answered above.
  if (!Env("PLUGIN_MULTIPLEX_GRPC").empty()) line += "|false";
  WriteAll(1, line + "\n");
  controller.wait();
  // The order matters: the server stops first, which cancels calls still open after 500 ms and
  // returns waiting ones with ok false; then the queues shut down; then the threads drain them and
  // are joined, before the objects they use are destroyed.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& t : threads) t.join();
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

int main() { return Run(); }
