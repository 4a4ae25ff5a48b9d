// orvane-plugin-host: a development stand-in for OpenBao that runs one auth
// plugin binary, mounts it and serves /v1/auth/<mount>/... over HTTP.
//
//   orvane-plugin-host --plugin ./sshsig-auth-plugin --mount sshsig
//       [--mount other] [--listen 127.0.0.1:8200] [--storage FILE]
//       [--root-token T | env ORVANE_PLUGIN_HOST_ROOT_TOKEN]
//       [--rollback-interval SECONDS] [--env NAME=VALUE] [--root DIR]
//       [--launcher PROGRAM] [-- plugin args]
//
// With --root the plugin runs chrooted in DIR (--plugin names it inside DIR)
// with the host's socket directory ($TMPDIR or /tmp) bound in; this needs
// root or CAP_SYS_ADMIN. With --launcher the host runs PROGRAM PLUGIN ARGS
// (inside DIR too), e.g. qemu-aarch64-static for an arm64 plugin.
//
// When ready it prints the API address (http://127.0.0.1:PORT) on standard
// output. SIGINT or SIGTERM unmounts everything and stops the plugin.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/hostport.h"
#include "tools/plugin-host/host.h"
#include "tools/plugin-host/http_server.h"

using namespace orvane;

namespace {

int Usage(const std::string& problem) {
  std::fprintf(stderr, "orvane-plugin-host: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: orvane-plugin-host --plugin PATH --mount NAME [--mount NAME...] "
               "[--listen ADDR:PORT] [--storage FILE] [--root-token TOKEN] "
               "[--rollback-interval SECONDS] [--env NAME=VALUE] [--root DIR] [--launcher PROGRAM] "
               "[-- ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pluginhost::HostOptions options;
  std::vector<std::string> mounts;
  std::string listen = "127.0.0.1:8200";
  if (const char* t = std::getenv("ORVANE_PLUGIN_HOST_ROOT_TOKEN")) options.rootToken = t;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--") {
      for (++i; i < argc; ++i) options.pluginArgs.emplace_back(argv[i]);
    } else if (a == "--plugin" && value(&v)) {
      options.pluginPath = v;
    } else if (a == "--mount" && value(&v)) {
      mounts.push_back(v);
    } else if (a == "--listen" && value(&v)) {
      listen = v;
    } else if (a == "--storage" && value(&v)) {
      options.storagePath = v;
    } else if (a == "--root-token" && value(&v)) {
      options.rootToken = v;
    } else if (a == "--root" && value(&v)) {
      options.root = v;
    } else if (a == "--launcher" && value(&v)) {
      options.launcher = v;
    } else if (a == "--env" && value(&v)) {
      options.extraEnv.push_back(v);
    } else if (a == "--rollback-interval" && value(&v)) {
      options.rollbackInterval = std::chrono::milliseconds(
          static_cast<int64_t>(std::strtod(v.c_str(), nullptr) * 1000));
      if (options.rollbackInterval.count() <= 0) return Usage("bad --rollback-interval " + v);
    } else {
      return Usage("unknown or incomplete flag " + a);
    }
  }
  if (options.pluginPath.empty()) return Usage("--plugin is required");
  if (mounts.empty()) return Usage("at least one --mount is required");
  if (options.rootToken.empty()) {
    return Usage("a root token is required (--root-token or ORVANE_PLUGIN_HOST_ROOT_TOKEN)");
  }
  std::string listenHost, listenPort;
  if (base::SplitHostPort(listen, &listenHost, &listenPort)) return Usage("--listen wants ADDR:PORT");

  // Signals are taken by sigwait below; threads started from here inherit
  // the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto host = pluginhost::Host::start(base::Context::Background(), options);
  if (!host.ok()) {
    std::fprintf(stderr, "orvane-plugin-host: %s\n", host.error().message().c_str());
    return 1;
  }
  for (const auto& m : mounts) {
    if (base::Error err = (*host)->mount(m)) {
      std::fprintf(stderr, "orvane-plugin-host: mount %s: %s\n", m.c_str(), err.message().c_str());
      (void)(*host)->stop();
      return 1;
    }
  }
  pluginhost::Host* h = host->get();
  auto http = pluginhost::HttpServer::Listen(
      listenHost, std::atoi(listenPort.c_str()),
      [h](const pluginhost::ApiRequest& r) { return h->handle(r); });
  if (!http.ok()) {
    std::fprintf(stderr, "orvane-plugin-host: %s\n", http.error().message().c_str());
    (void)(*host)->stop();
    return 1;
  }
  std::printf("http://%s:%d\n", listenHost.c_str(), (*http)->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*http)->stop();
  auto status = (*host)->stop();
  if (!status.ok()) {
    std::fprintf(stderr, "orvane-plugin-host: %s\n", status.error().message().c_str());
    return 1;
  }
  return 0;
}
