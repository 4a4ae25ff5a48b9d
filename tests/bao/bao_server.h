// A real OpenBao server for end-to-end tests, built from the Go module proxy
// by tests/bao/build.sh: dev mode with in-memory storage on a free loopback
// port, or a server of a configuration of the test's own. Tests drive it
// with the real `bao` CLI and with plain HTTP, as an operator and a client
// would.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"
#include "tests/support/free_port.h"

namespace orvane::bao {

// The built `bao`; empty when the build fixture did not make it.
std::string baoProgram();
// Whether a test should skip because OpenBao is not built here: false once
// ORVANE_REQUIRE_OPENBAO=1 asks for it (the test then fails instead).
bool skipWithoutOpenBao();

struct ServerOptions {
  std::string workDir;           // the server's configuration, log and plugin folder live here
  std::string rootToken = "orvane-root-token";
  std::string listenHost = "127.0.0.1";
  std::string pluginDir = {};    // empty: workDir/plugins
  std::string extraConfig = {};  // HCL appended to the configuration
  std::map<std::string, std::string> env = {};  // for the server process
  // When set, the server and the plugins it starts read this file as
  // /etc/resolv.conf: they run in a mount namespace of their own with it
  // bound there, so that their name lookups go only where it says.
  std::string resolvConf = {};
};

struct CLIResult {
  std::string out;
  std::string err;
  base::Error error;  // "exit status N" when the command failed
  bool ok() const { return !error; }
};

struct HTTPAnswer {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};  // names lower-cased
  std::string header(const std::string& lowerName) const;
  nlohmann::json json() const;  // null when the body is not JSON
};

class Server {
 public:
  // Starts `bao server -dev` with plugin_directory = workDir/plugins and
  // waits until it answers (at most 60 s).
  static base::Result<std::unique_ptr<Server>> startDev(const base::Context& ctx,
                                                         ServerOptions options);
  // Starts `bao server` with the configuration text given (the caller's
  // listener at address, http://HOST:PORT) and waits until it answers at
  // all: a new server is not initialised yet and has no root token.
  static base::Result<std::unique_ptr<Server>> start(const base::Context& ctx, ServerOptions options,
                                                      const std::string& address,
                                                      const std::string& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& address() const { return address_; }  // http://HOST:PORT
  const std::string& rootToken() const { return options_.rootToken; }
  std::string pluginDir() const {
    return options_.pluginDir.empty() ? options_.workDir + "/plugins" : options_.pluginDir;
  }
  // The server's log so far (stdout and stderr).
  std::string log() const;

  // Copies the program into the plugin folder and registers it with its
  // SHA-256 digest as an auth plugin named after the file.
  base::Error registerAuthPlugin(const base::Context& ctx, const std::string& program,
                                 const std::vector<std::string>& extraArgs = {});

  // `bao ARGS...` against this server, with the root token unless token is
  // given ("" for none).
  CLIResult cli(const base::Context& ctx, const std::vector<std::string>& args) const;
  CLIResult cliAs(const base::Context& ctx, const std::string& token,
                  const std::vector<std::string>& args) const;
  // `bao ARGS...` with JSON output, parsed; fails the result when bao fails.
  base::Result<nlohmann::json> cliJSON(const base::Context& ctx, const std::string& token,
                                       const std::vector<std::string>& args) const;

  // One request to /v1/PATH with an optional JSON body; token "" sends none.
  // headers: more "Name: value" lines.
  base::Result<HTTPAnswer> http(const base::Context& ctx, const std::string& method,
                                const std::string& path, const nlohmann::json& body,
                                const std::string& token,
                                const std::vector<std::string>& headers = {}) const;

  // SIGTERM and wait (SIGKILL after 10 s).
  void stop();
  // SIGKILL and wait: a crash.
  void kill();
  // The same server again (after stop or kill), once it answers.
  base::Error restart(const base::Context& ctx);
  void setRootToken(std::string token) { options_.rootToken = std::move(token); }
  // For a server of start(): initialises it with one unseal key, unseals it
  // and waits until it is active (at most 60 s); the root token is then
  // this server's.
  base::Error initAndUnseal(const base::Context& ctx);
  // Unseals it again after a restart with the key of initAndUnseal and
  // waits until it is active.
  base::Error unseal(const base::Context& ctx);
  // Safe to ask from any thread while the test's own thread stops, kills
  // or restarts the server.
  bool running() const { return up_.load(); }

 private:
  Server() = default;
  base::Error launch(const std::vector<std::string>& args);
  base::Error waitForHealth(const base::Context& ctx, bool active);
  CLIResult run(const base::Context& ctx, const std::string& token,
                const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extraEnv) const;
  ServerOptions options_;
  std::string address_;
  std::vector<std::string> args_;
  std::unique_ptr<base::Process> process_;
  std::atomic<bool> up_{false};
  base::ScopedContext life_;
  std::string unsealKey_;
};

// Whether a server can run with a resolv.conf of its own here (making a
// mount namespace is allowed).
bool ownResolvConfPossible();
// The hex SHA-256 digest of a file, as sha256sum prints it.
std::string fileSHA256(const std::string& path);

using testing::freePort;

// How many processes run the program at path (by /proc/PID/exe).
int processesOf(const std::string& path);

// The version a plugin program reports: the second word of its --version,
// as the guides take it.
std::string reportedVersion(const std::string& program);

}  // namespace orvane::bao
