/*
 * Runs one plugin process and the mounts inside it: launches it, sets each mount up over gRPC,
 * replaces the process when it dies and shuts it down. Calls that should survive a dead process go
 * through call(), which asks revive() for a replacement and repeats the call there. launchMu_
 * serialises mounting, unmounting and relaunching, mu_ guards current_ and mounts_, and tickMu_
 * guards the stop flags. launchMu_ is taken before the other two, never while one of them is held.
 * The rollback thread starts last in start() and is joined first in stop().
 */
#include "tools/plugin-host/host.h"

#include <cstdio>

#include "tools/plugin-host/random_ids.h"

extern char** environ;

namespace orvane::pluginhost {
namespace {

using base::Context;
using base::Error;
using base::Result;

constexpr char kCookie[] = "VAULT_BACKEND_PLUGIN=6669da05-b1c8-4f49-97d9-c8e5bed98e20";
constexpr auto kCallTimeout = std::chrono::seconds(60);

}  // namespace

// An early error return destroys the half-built Host, whose destructor runs stop(); that copes
// because rollback_ is not joinable yet and current_ is still null.
Result<std::unique_ptr<Host>> Host::start(const Context& ctx, HostOptions options) {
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
  // merged holds the last value for a name, order the place where the name first appeared. With
  // A=1 from extraEnv and A=2 from environ, the plugin gets a single A=2, in the place of the
  // first.
  std::vector<std::string> order;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    if (!merged.count(name)) order.push_back(name);
    merged[name] = e;
  }
  h->program_ = {h->options_.pluginPath, h->options_.pluginArgs, {}, h->options_.root};
  if (!h->options_.launcher.empty()) {
    h->program_.args.insert(h->program_.args.begin(), h->options_.pluginPath);
    h->program_.path = h->options_.launcher;
  }
  for (const auto& name : order) h->program_.env.push_back(merged[name]);

  h->forker_ = std::make_unique<ForkThread>();
  auto inst = Instance::Launch(ctx, *h->forker_, h->program_, h->identity_);
  if (!inst.ok()) return inst.error();
  h->current_ = std::move(*inst);
  // The thread holds a raw pointer, which stays valid when the unique_ptr moves to the caller;
  // stop() joins the thread before the Host goes away.
  h->rollback_ = std::thread([host = h.get()] { host->rollbackLoop(); });
  return h;
}

Host::~Host() { (void)stop(); }

// Returns a shared owner, so a process that revive() replaces stays alive until the calls still
// using it let go.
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
  auto m = findMount(name);
  return contextFor(m ? m->multiplexId : std::string());
}

std::unique_ptr<grpc::ClientContext> Host::contextFor(const std::string& multiplexId) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  if (!multiplexId.empty()) ctx->AddMetadata("multiplex_id", multiplexId);
  return ctx;
}

std::string Host::brokeredSocket(const std::string& name) { return instance()->socketOf(name); }

bool Host::stopping() {
  std::lock_guard<std::mutex> lock(tickMu_);
  return stopping_;
}

// Holding launchMu_ throughout keeps revive() from swapping the process between the multiplexing
// check and the setup. The name is reserved in mounts_ before setUp() runs, with ready still false
// so that rollback ticks skip it; a failed setup takes the entry out again.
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
  auto multiplexId = randomText(10);
  auto accessor = randomText(8);
  auto backendUUID = randomUUID();
  for (const auto* drawn : {&multiplexId, &accessor, &backendUUID}) {
    if (!drawn->ok()) return drawn->error();
  }
  m->multiplexId = std::move(*multiplexId);
  m->accessor = "auth_" + pluginName_ + "_" + *accessor;
  m->backendUUID = std::move(*backendUUID);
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

// The caller must hold launchMu_, which guards nextBrokerId_. A replay sends the mount's old
// multiplexId and backendUUID, but a new broker id.
Error Host::setUp(Instance& inst, MountEntry& m, bool replay) {
  const uint32_t brokerId = nextBrokerId_++;
  // The brokered server has to be there before Setup, which hands the plugin the broker id it
  // reaches its storage through.
  if (Error err = inst.serve(m.name, brokerId, store_.get(), options_.settings, identity_)) return err;
  pb::Backend::Stub& backend = inst.connection().backend();
  pb::SetupArgs setup;
  setup.set_broker_id(brokerId);
  (*setup.mutable_config())["plugin_name"] = pluginName_;
  (*setup.mutable_config())["plugin_type"] = "auth";
  (*setup.mutable_config())["plugin_version"] = "";
  setup.set_backenduuid(m.backendUUID);
  pb::SetupReply setupReply;
  grpc::Status st = backend.Setup(contextFor(m.multiplexId).get(), setup, &setupReply);
  if (!st.ok()) return Error::New("setup: " + st.error_message());
  if (!setupReply.err().empty()) return Error::New(setupReply.err());
  pb::Empty empty;
  pb::TypeReply type;
  st = backend.Type(contextFor(m.multiplexId).get(), empty, &type);
  if (!st.ok() || type.type() != 2) {
    return Error::New("cannot mount \"" + pluginName_ + "\" of type \"auth\" as an auth backend");
  }
  // On a replay the mount is already open to requests, which may be reading the list, so it is
  // left untouched.
  if (!replay) {
    pb::SpecialPathsReply special;
    st = backend.SpecialPaths(contextFor(m.multiplexId).get(), empty, &special);
    if (!st.ok()) return Error::New("special paths: " + st.error_message());
    m.unauthenticated.assign(special.paths().unauthenticated().begin(), special.paths().unauthenticated().end());
  }
  pb::InitializeArgs init;
  pb::InitializeReply initReply;
  st = backend.Initialize(contextFor(m.multiplexId).get(), init, &initReply);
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
  // Cleanup runs while the brokered server is still up, so the plugin can reach its storage during
  // it. The RPC bypasses call(), whose revive() would lock launchMu_ a second time. A failure does
  // not keep the mount: the entry and its server go first, then the error is reported.
  grpc::Status st = inst->connection().backend().Cleanup(contextFor(m->multiplexId).get(), empty, &out);
  {
    std::lock_guard<std::mutex> lock(mu_);
    mounts_.erase(name);
  }
  inst->stopServing(name);
  if (!st.ok()) return Error::New("cleanup: " + st.error_message());
  return Error();
}

// A success or a timeout is returned at once. After another failure revive() tells a dead process
// from a live one that answered with an error; for a live one the first status is returned. rpc
// may run twice, so it must be able to start afresh.
grpc::Status Host::call(const MountEntry& mount, const BackendCall& rpc) {
  std::shared_ptr<Instance> inst = instance();
  grpc::Status st = rpc(inst->connection().backend(), contextFor(mount.multiplexId).get());
  if (st.ok() || st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return st;
  // A process that died closes its end: the call fails as unavailable,
  // usually just before the process can be reaped.
  const auto wait = st.error_code() == grpc::StatusCode::UNAVAILABLE ? std::chrono::seconds(1)
                                                                     : std::chrono::seconds(0);
  auto next = revive(inst, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  if (!next.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, next.error().message());
  if (!*next) return st;
  return rpc((*next)->connection().backend(), contextFor(mount.multiplexId).get());
}

Result<std::shared_ptr<Instance>> Host::revive(const std::shared_ptr<Instance>& failed,
                                               std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> launch(launchMu_);
  // When two calls fail together, one relaunches while the other waits on launchMu_; the second
  // then finds current_ changed and takes the new process without another launch.
  if (std::shared_ptr<Instance> now = instance(); now != failed) return now;  // replaced meanwhile
  // During a stop nothing is relaunched; the null makes call() return the status it already had.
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
    // Returning here leaves current_ at the dead process and the mounts not ready, so a later call
    // that fails on it makes another attempt.
    if (Error err = setUp(*inst, *m, true)) {
      return Error::Wrap("setting up auth/" + m->name + "/ in the new plugin process: ", err);
    }
  }
  {
    // Published only after each mount is set up, so calls do not reach a process that lacks their
    // mount.
    std::lock_guard<std::mutex> lock(mu_);
    current_ = inst;
  }
  for (const auto& m : mounts) m->ready = true;
  std::fprintf(stderr, "[INFO] the plugin process %d serves %zu mount(s)\n", inst->process().pid(), mounts.size());
  return inst;
}

void Host::rollbackLoop() {
  std::unique_lock<std::mutex> lock(tickMu_);
  while (!stopping_) {
    if (tickCv_.wait_for(lock, options_.rollbackInterval, [this] { return stopping_; })) break;
    // tickMu_ must be free during the ticks: call() may reach revive(), whose stopping() locks it,
    // and stop() needs it to set the flag.
    lock.unlock();
    std::vector<std::shared_ptr<MountEntry>> ready;
    {
      std::lock_guard<std::mutex> mlock(mu_);
      for (const auto& [name, m] : mounts_) {
        if (m->ready) ready.push_back(m);
      }
    }
    for (const auto& m : ready) {
      const std::string& name = m->name;
      pb::HandleRequestArgs args;
      auto id = randomUUID();
      if (!id.ok()) continue;  // no tick without an id; the next one tries again
      args.mutable_request()->set_id(*id);
      args.mutable_request()->set_operation("rollback");
      args.mutable_request()->set_data("null");
      args.mutable_request()->set_mount_point("auth/" + name + "/");
      pb::HandleRequestReply reply;
      grpc::Status st = call(*m, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
        // call() may run this twice; clearing drops whatever the first attempt left in the reply.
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

// The first call does the work. Later ones, such as the destructor's after an explicit stop(),
// only report the exit status, or an error while the process still runs.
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
  // Joined before unmounting, so that no tick is using a mount while it is cleaned up.
  if (rollback_.joinable()) rollback_.join();
  std::shared_ptr<Instance> inst = instance();
  if (!inst) return Error::New("not connected");
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, m] : mounts_) names.push_back(name);
  }
  // The names were copied because unmount() locks mu_ and erases from mounts_. Its errors are
  // dropped so that one failed Cleanup does not keep the remaining mounts or the process from
  // being stopped.
  for (const auto& name : names) (void)unmount(name);
  return inst->stop();
}

}  // namespace orvane::pluginhost
