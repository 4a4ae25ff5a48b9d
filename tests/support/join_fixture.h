// Shared pieces of the join tests: a scratch directory laid out like a
// guest, a captured logger, the guest login helper as a script, and the
// cluster OpenBao as a real HTTPS server whose CA is the claim CA.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace orvane::nodejoin::testing {

using ::orvane::testing::exists;
using ::orvane::testing::modeOf;
using ::orvane::testing::readFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::writeFile;

// A logger whose lines the test can read.
class LogCapture {
 public:
  LogCapture()
      : logger_(std::make_unique<base::Logger>([this](std::string_view line) {
          std::lock_guard<std::mutex> g(mu_);
          text_.append(line);
        })) {}
  const base::Logger& logger() const { return *logger_; }
  std::string text() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::unique_ptr<base::Logger> logger_;
};

// The claim and the node's entry as the tests' cluster holds them.
struct Cluster {
  static constexpr const char* kNode = "node-a";
  static constexpr const char* kAudience = "https://cluster.example/openbao";
  static constexpr const char* kJWT = "eyJ.workload-identity.sig";
  static constexpr const char* kClientToken = "s.client-token-7f3a";
  static constexpr const char* kJoinToken = "k3s-join-secret-91c2";
  static constexpr const char* kPassword = "node-password-5e8d";
  static constexpr const char* kServerCA =
      "-----BEGIN CERTIFICATE-----\nc2VydmVyIGNh\n-----END CERTIFICATE-----\n";

  static std::string claimJSON() {
    return R"({"node":"node-a","jwtMount":"jwt","role":"node","audience":")" +
           std::string(kAudience) + R"(","kvMount":"secret","kvPath":"node-a"})";
  }
  // The node's fields with the apiserver link values; the port is stored
  // as a number, the token and the password with a line end.
  static nlohmann::json fields(const std::string& address = "10.43.0.1") {
    return {{"token", std::string(kJoinToken) + "\n"},
            {"nodePassword", std::string(kPassword) + "\n"},
            {"serverCA", kServerCA},
            {"apiserverTicket", "apiticket"},
            {"advertiseAddress", address},
            {"apiserverPort", 6443}};
  }
  // The stored entry keeps the fields in a member of its own named "data".
  static std::string entryJSON(const nlohmann::json& f = fields()) {
    return nlohmann::json{{"data", f}}.dump();
  }
};

// A guest laid out under one scratch directory.
struct Guest {
  explicit Guest(const TempDir& dir) : dir(dir) {
    cfg.NodeDir = dir / "etc/orvane/node";
    cfg.K3sDataDir = dir / "var/lib/rancher/k3s";
    cfg.K3sNodePasswordPath = dir / "etc/rancher/node/password";
    cfg.DoneStamp = dir / "var/lib/orvane-node-secrets.done";
    cfg.GuestLoginHelperPath = dir / "bin/guest-login.sh";
    cfg.ConfigPath = dir / "etc/orvane/node/join.json";
    cfg.LinkWaitAttempts = 3;
    cfg.LinkWaitIntervalMS = 1;
    cfg.GuestLoginWaitAttempts = 1;
    cfg.GuestLoginWaitIntervalSeconds = 1;
    cfg = nodeagent::WithDefaults(cfg);
  }

  // The helper prints jwt (with a line end) for exactly the arguments token
  // and the audience, and records each call.
  void installHelper(const std::string& jwt = Cluster::kJWT) const {
    writeFile(cfg.GuestLoginHelperPath,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + helperCalls() + "'\n"
              "if [ \"$1\" != token ] || [ \"$2\" != '" + Cluster::kAudience + "' ]; then\n"
              "  echo \"unexpected arguments: $*\" >&2; exit 1\n"
              "fi\n"
              "printf '%s\\n' '" + jwt + "'\n",
              0755);
  }
  std::string helperCalls() const { return dir / "helper-calls"; }

  void provision(const std::string& caPEM, const std::string& claim = Cluster::claimJSON()) const {
    writeFile(cfg.ClaimDocPath, claim);
    writeFile(cfg.ClaimCAPath, caPEM);
    writeFile(cfg.OpenBaoTicketPath, "obticket\n");
  }

  const TempDir& dir;
  nodeagent::Config cfg;
};

// The cluster OpenBao: JWT login and the node's key-value entry.
inline void serveCluster(orvane::testing::BaoTestServer& server,
                         const std::string& entry = Cluster::entryJSON()) {
  server.handleJWTLogin("jwt", "node", Cluster::kJWT, Cluster::kClientToken);
  server.handleKV2Read("secret", "node-a", entry, Cluster::kClientToken);
}

// Texts that must never reach a log line.
inline std::vector<std::string> secretTexts(const std::string& claimCA) {
  return {Cluster::kJWT,      Cluster::kClientToken, Cluster::kJoinToken,
          Cluster::kPassword, "c2VydmVyIGNh",        claimCA.substr(28, 40)};
}

}  // namespace orvane::nodejoin::testing
