// The plugin process: cookie check, TLS identity, gRPC server on a fresh
// unix socket, the handshake line, then serving until the host's Shutdown.
#include "internal/plugin/server/serve.h"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "internal/base/base64.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/worker_pool.h"
#include "internal/plugin/server/backend_service.h"
#include "internal/plugin/server/broker.h"
#include "internal/plugin/server/controller.h"
#include "internal/plugin/server/health.h"
#include "internal/plugin/server/multiplexing.h"
#include "internal/plugin/server/plugin_version.h"
#include "internal/plugin/server/stdio_relay.h"

namespace orvane::plugin {
namespace {

using base::Error;
using base::Result;

// Serve compares this variable's value with the constant below and refuses to run on any
// difference; an unset variable reads as empty and is refused the same way.
constexpr char kCookieKey[] = "VAULT_BACKEND_PLUGIN";
constexpr char kCookieValue[] = "6669da05-b1c8-4f49-97d9-c8e5bed98e20";
constexpr char kNotAPluginMessage[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// An unset variable and one set to nothing both read as "" here; a caller that must tell them
// apart uses EnvSet.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

// BAO_x wins over VAULT_x whenever it is set at all.
std::string BaoEnv(const std::string& suffix) {
  // With BAO_PLUGIN_MLOCK_ENABLED set but empty and VAULT_PLUGIN_MLOCK_ENABLED=true the result is
  // empty, so memory is not locked.
  std::string bao = "BAO_" + suffix;
  if (EnvSet(bao.c_str())) return Env(bao.c_str());
  return Env(("VAULT_" + suffix).c_str());
}

// A write may take only part of the text, so the loop drops what went out and goes on with the
// rest. An interrupted call is repeated; any other error ends the loop without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The app protocol version to announce: 5 whenever offered; a 5-only plugin
// announces 5 anyway and lets the host report the mismatch.
int ChooseVersion() {
  std::string list = Env("PLUGIN_PROTOCOL_VERSIONS");
  size_t start = 0;
  // For "4,5" the first pass reads "4" and moves start to 2, and the second reads "5" and returns.
  // start may equal the size: "4," leaves an empty last item, which is reported like other
  // malformed ones.
  while (start <= list.size() && !list.empty()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "5x" leaves end on the x. A bad item
    // is only reported on standard error; the scan goes on.
    if (item.empty() || *end != '\0') {
      WriteAll(2, "server sent invalid plugin version \"" + item + "\"\n");
    } else if (v == 5) {
      return 5;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return 5;
}

Result<std::string> SocketPath() {
  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  // One trailing slash is cut, so "/tmp/" and "/tmp" give the same form of path; a lone "/" stays.
  if (dir.back() == '/' && dir.size() > 1) dir.pop_back();
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> digits(100000000, 9999999999ULL);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = dir + "/plugin" + std::to_string(digits(rd));
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // already too long.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
      return Error::New("socket path too long: " + path);
    }
    // lstat does not follow links, so even a dangling symlink counts as a taken name and another
    // number is drawn.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path;
  }
  return Error::New("could not choose a fresh socket name in " + dir);
}

Error ApplySocketGroup(const std::string& path) {
  std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP");
  if (group.empty()) return Error();
  gid_t gid;
  char* end = nullptr;
  long numeric = std::strtol(group.c_str(), &end, 10);
  // A value that is a number throughout is used as the gid without a lookup: "1000" becomes gid
  // 1000, while "staff" goes through getgrnam.
  if (*end == '\0') {
    gid = static_cast<gid_t>(numeric);
  } else {
    struct group* g = ::getgrnam(group.c_str());
    if (g == nullptr) return Error::New("failed to find gid from \"" + group + "\"");
    gid = g->gr_gid;
  }
  // A uid of -1 leaves the owner unchanged. Mode 0660 lets the group connect, which on Linux needs
  // write permission on the socket file.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    return Error::New("failed to set the group of " + path + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace

Error ServeBackends(Factory factory) {
  // Locking comes before the identity's private key is generated, and MCL_FUTURE extends it to
  // memory mapped later.
  if (BaoEnv("PLUGIN_MLOCK_ENABLED") == "true" && ::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    return Error::New(std::string("failed to lock memory: ") + std::strerror(errno));
  }
  // The distribution's abseil tracks the lock order of every mutex gRPC
  // takes, a graph update per lock: some 5% of a request's time.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The host shuts us down itself; a Ctrl-C at its terminal reaches us too.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  int version = ChooseVersion();
  auto identity = server::GenerateIdentity(server::IdentityStyle::Plugin);
  if (!identity.ok()) return identity.error();
  std::string hostCert = Env("PLUGIN_CLIENT_CERT");

  auto path = SocketPath();
  if (!path.ok()) return path.error();

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (hostCert.empty()) {
    creds = grpc::InsecureServerCredentials();
  } else {
    // The host's certificate is the only root, so the handshake fails for a client that presents
    // none or one that does not verify against it.
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = hostCert;
    tls.pem_key_cert_pairs.push_back({identity->keyPem, identity->certPem});
    creds = grpc::SslServerCredentials(tls);
  }

  server::BrokerService broker;
  server::ShutdownSignal shutdown;
  // The identity is copied, not moved, because its certificate is needed again for the handshake
  // line.
  server::BackendService backend(std::move(factory), &broker,
                                 server::BrokerDial{*identity, hostCert});
  server::ControllerService controller(&shutdown);
  server::MultiplexingService multiplexing;
  server::PluginVersionService pluginVersion;
  server::HealthService health;
  server::StdioRelayService stdio;

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + *path, creds);
  // gRPC's default limit for received messages is 4 MB; both directions are raised to the largest
  // value the setting takes.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(broker.service());
  builder.RegisterService(backend.service());
  for (grpc::Service* s : {controller.service(), multiplexing.service(), pluginVersion.service(),
                           health.service(), stdio.service()}) {
    builder.RegisterService(s);
  }
  // gRPC requires the completion queue to be added before BuildAndStart.
  server::async::EventLoop loop(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> srv = builder.BuildAndStart();
  if (!srv) return Error::New("failed to listen on unix socket " + *path);

  server::async::WorkerPool pool;
  server::async::ServedMethods methods;
  // Async methods can be requested only on a started server, so this follows BuildAndStart; the
  // loop starts once every service is attached.
  broker.serve(&loop);
  backend.serve(&loop, &pool, &methods);
  controller.serve(&loop, &methods);
  multiplexing.serve(&loop, &methods);
  pluginVersion.serve(&loop, &methods);
  health.serve(&loop, &methods);
  stdio.serve(&loop, &methods);
  loop.start();
  // Ends serving in the order gRPC needs: the server first (its calls end),
  // then the handlers still running (their storage calls complete on the
  // loop), then the loop itself.
  auto stop = [&](std::chrono::milliseconds grace) {
    // Shutdown waits for running calls until the deadline, then cancels those left. The loop must
    // still run meanwhile to take their events off the queue.
    srv->Shutdown(std::chrono::system_clock::now() + grace);
    pool.stop();
    loop.stop();
    // Mounts are dropped only after the pool and the loop have stopped, so that no handler loses
    // its mount while running.
    backend.clear();
    srv.reset();
  };
  // The socket file exists only after BuildAndStart, and the host learns its path from the
  // handshake line, so the group is set between the two.
  if (Error err = ApplySocketGroup(*path)) {
    stop(std::chrono::milliseconds(0));
    ::unlink(path->c_str());
    return err;
  }

  // Without TLS the line reads, for example, "1|5|unix|/tmp/plugin123456789|grpc|", the
  // certificate field staying empty. With TLS that field carries the certificate the host is to
  // expect, as unpadded base64 of its DER form.
  std::string line = "1|" + std::to_string(version) + "|unix|" + *path + "|grpc|" +
                     (hostCert.empty() ? "" : base::Base64RawStd(identity->certDer));
  if (!Env("PLUGIN_MULTIPLEX_GRPC").empty()) line += "|false";
  line += "\n";
  WriteAll(1, line);
  // Nothing else may reach the host's handshake reader: stray output goes to
  // standard error, which the host logs.
  ::dup2(2, 1);

  // The signal keeps its raised state, so a Shutdown that arrives before this wait is not lost.
  shutdown.wait();
  stop(std::chrono::milliseconds(500));
  ::unlink(path->c_str());
  return Error();
}

int Serve(int argc, char** argv, Factory factory) {
  (void)argc;
  (void)argv;
  if (Env(kCookieKey) != kCookieValue) {
    WriteAll(2, kNotAPluginMessage);
    return 1;
  }
  if (Error err = ServeBackends(std::move(factory))) {
    WriteAll(2, err.message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace orvane::plugin
