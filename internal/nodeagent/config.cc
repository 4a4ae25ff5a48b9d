/*
 * Builds the configuration that the rest of the node agent reads. LoadConfig is the full path:
 * read the file, decode it, fill the gaps with WithDefaults, record where it came from, then
 * Validate. Validate refuses empty paths, so a Config made by hand has to go through WithDefaults
 * before it. Each check stops at its first problem and returns one error naming the field, and an
 * Error tests true when it holds a failure. The interval methods turn the stored counts into
 * nanoseconds at the moment of use.
 */
#include "internal/nodeagent/config.h"

#include <array>
#include <utility>

#include "internal/base/fs.h"
#include "internal/base/hostport.h"
#include "internal/base/path.h"
#include "internal/base/quote.h"
#include "internal/nodeagent/patterns.h"

namespace orvane::nodeagent {

using base::Error;
using base::Quote;

namespace {

// Attempts times interval gives the rough length of each wait: 120 x 500 ms is 60 s, 90 x 2000 ms
// is 180 s, and 60 x 2 s is 120 s. Diagnose does not pause after its last reading, so 6 readings
// 20 s apart spend 100 s in pauses.
constexpr int64_t kDefaultLinkWaitAttempts = 120;
constexpr int64_t kDefaultLinkWaitIntervalMS = 500;
constexpr int64_t kDefaultCNIWaitAttempts = 90;
constexpr int64_t kDefaultCNIWaitIntervalMS = 2000;
constexpr int64_t kDefaultDiagnoseAttempts = 6;
constexpr int64_t kDefaultDiagnoseIntervalSeconds = 20;
constexpr int64_t kDefaultGuestLoginWaitAttempts = 60;
constexpr int64_t kDefaultGuestLoginWaitIntervalSeconds = 2;

// Empty text means "not set", so a file cannot ask for an empty value in a field that has a
// default.
void defaultTo(std::string& field, std::string value) {
  if (field.empty()) field = std::move(value);
}

// Zero and negative counts both mean "not set": 0 and -5 each become the default, so a wait cannot
// be switched off by writing 0.
void defaultTo(int64_t& field, int64_t value) {
  if (field <= 0) field = value;
}

std::string joined(const std::string& dir, std::string_view name) {
  return base::path::Join({dir, name});
}

// n units as nanoseconds; a count too large for them waits as long as
// nanoseconds can say rather than wrapping round to a negative wait.
template <class Unit>
std::chrono::nanoseconds saturated(int64_t n) {
  using std::chrono::nanoseconds;
  // Nanoseconds in one unit: 1000000 for milliseconds, 1000000000 for seconds.
  constexpr int64_t per = std::chrono::duration_cast<nanoseconds>(Unit(1)).count();
  // The limit is divided rather than n multiplied, because signed overflow is undefined and could
  // not be detected afterwards. For milliseconds the largest count that passes is 9223372036854;
  // one more returns the maximum.
  if (n > nanoseconds::max().count() / per) return nanoseconds::max();
  // Reached only by a Config that skipped WithDefaults, which replaces negative intervals.
  if (n < nanoseconds::min().count() / per) return nanoseconds::min();
  return nanoseconds(n * per);
}

}  // namespace

// With the default of 500 this is 500000000 ns. The unit given to saturated must agree with the
// suffix of the field, here and in the three methods below.
std::chrono::nanoseconds Config::LinkWaitInterval() const {
  return saturated<std::chrono::milliseconds>(LinkWaitIntervalMS);
}
std::chrono::nanoseconds Config::CNIWaitInterval() const {
  return saturated<std::chrono::milliseconds>(CNIWaitIntervalMS);
}
std::chrono::nanoseconds Config::DiagnoseInterval() const {
  return saturated<std::chrono::seconds>(DiagnoseIntervalSeconds);
}
std::chrono::nanoseconds Config::GuestLoginWaitInterval() const {
  return saturated<std::chrono::seconds>(GuestLoginWaitIntervalSeconds);
}

// Order matters: NodeDir and K3sDataDir must be settled before the paths built from them. With
// NodeDir "/srv/node" and no TokenPath, the token path becomes "/srv/node/token"; a TokenPath that
// is already set is kept and does not move with NodeDir. Meshd has no default and stays absent
// when it is absent.
Config WithDefaults(Config c) {
  defaultTo(c.NodeDir, "/etc/orvane/node");
  defaultTo(c.ClaimDocPath, joined(c.NodeDir, "claim.json"));
  defaultTo(c.ClaimCAPath, joined(c.NodeDir, "openbao-ca.pem"));
  defaultTo(c.OpenBaoLinkAddress, "127.0.0.1:18200");
  defaultTo(c.OpenBaoTicketPath, joined(c.NodeDir, "openbao-ticket"));
  defaultTo(c.GuestLoginHelperPath, "/usr/local/bin/guest-login.sh");
  defaultTo(c.K3sDataDir, "/var/lib/rancher/k3s");
  defaultTo(c.CNIConfDir, "/etc/cni/net.d");
  defaultTo(c.CNIBinDir, "/opt/cni/bin");
  defaultTo(c.KubeletKubeconfig, base::path::Join({c.K3sDataDir, "agent", "kubelet.kubeconfig"}));
  defaultTo(c.APIServerEnvPath, joined(c.NodeDir, "apiserver.env"));
  defaultTo(c.TokenPath, joined(c.NodeDir, "token"));
  defaultTo(c.NodePasswordPath, joined(c.NodeDir, "node-password"));
  defaultTo(c.ServerCAPath, joined(c.NodeDir, "server-ca.pem"));
  defaultTo(c.K3sNodePasswordPath, "/etc/rancher/node/password");
  defaultTo(c.MeshdEnvPath, joined(c.NodeDir, "meshd.env"));
  defaultTo(c.DoneStamp, "/var/lib/orvane-node-secrets.done");
  defaultTo(c.K3sPath, "/usr/local/bin/k3s");
  defaultTo(c.DumbpipePath, "/usr/local/bin/dumbpipe");
  defaultTo(c.MeshdPath, "/usr/local/bin/orvane-meshd");
  defaultTo(c.HostnamePath, "/etc/hostname");
  defaultTo(c.NodeBinaryPath, "/usr/local/bin/orvane-node");
  // LoadConfig overwrites this with the path it really read, so the default counts only for
  // callers that use WithDefaults directly.
  defaultTo(c.ConfigPath, joined(c.NodeDir, "join.json"));
  defaultTo(c.LinkWaitAttempts, kDefaultLinkWaitAttempts);
  defaultTo(c.LinkWaitIntervalMS, kDefaultLinkWaitIntervalMS);
  defaultTo(c.CNIWaitAttempts, kDefaultCNIWaitAttempts);
  defaultTo(c.CNIWaitIntervalMS, kDefaultCNIWaitIntervalMS);
  defaultTo(c.DiagnoseAttempts, kDefaultDiagnoseAttempts);
  defaultTo(c.DiagnoseIntervalSeconds, kDefaultDiagnoseIntervalSeconds);
  defaultTo(c.GuestLoginWaitAttempts, kDefaultGuestLoginWaitAttempts);
  defaultTo(c.GuestLoginWaitIntervalSeconds, kDefaultGuestLoginWaitIntervalSeconds);
  return c;
}

Error Validate(const Config& c) {
  // Each row pairs the key used in the file, so that the error names what the user wrote, with a
  // pointer into c, which avoids copying the strings. Keep the size equal to the number of rows: a
  // larger size leaves null pointers at the end, which the loop below would follow.
  const std::array<std::pair<std::string_view, const std::string*>, 21> paths{{
      {"claimDocPath", &c.ClaimDocPath},
      {"claimCAPath", &c.ClaimCAPath},
      {"k3sDataDir", &c.K3sDataDir},
      {"nodeDir", &c.NodeDir},
      {"cniConfDir", &c.CNIConfDir},
      {"cniBinDir", &c.CNIBinDir},
      {"kubeletKubeconfig", &c.KubeletKubeconfig},
      {"apiserverEnvPath", &c.APIServerEnvPath},
      {"tokenPath", &c.TokenPath},
      {"nodePasswordPath", &c.NodePasswordPath},
      {"serverCAPath", &c.ServerCAPath},
      {"k3sNodePasswordPath", &c.K3sNodePasswordPath},
      {"meshdEnvPath", &c.MeshdEnvPath},
      {"doneStamp", &c.DoneStamp},
      {"k3sPath", &c.K3sPath},
      {"dumbpipePath", &c.DumbpipePath},
      {"meshdPath", &c.MeshdPath},
      {"hostnamePath", &c.HostnamePath},
      {"nodeBinaryPath", &c.NodeBinaryPath},
      {"openBaoTicketPath", &c.OpenBaoTicketPath},
      {"configPath", &c.ConfigPath},
  }};
  for (const auto& [key, value] : paths) {
    // Only the leading slash is tested: "/run/x" passes and "run/x" fails. Whether anything exists
    // at the path is not looked at.
    if (value->empty() || (*value)[0] != '/') {
      return Error::New("nodeagent: " + std::string(key) + " " + Quote(*value) +
                        " is not an absolute path");
    }
  }
  std::string host, port;
  if (base::SplitHostPort(c.OpenBaoLinkAddress, &host, &port) || !validIPv4(host) ||
      !validPort(port)) {
    return Error::New("nodeagent: openBaoLinkAddress " + Quote(c.OpenBaoLinkAddress) +
                      " is not an IPv4 address and port");
  }
  return ValidateMeshdPin(c.Meshd);
}

bool validName(std::string_view s) { return matches(safeNamePattern(), s); }
bool validIPv4(std::string_view s) { return matches(ipv4AddressPattern(), s); }
bool validPort(std::string_view s) { return matches(portPattern(), s); }
bool validTicket(std::string_view s) { return matches(ticketPattern(), s); }

// kind only labels the error, as in "nodeagent: orvane-meshd sha256 for aarch64 ...". Digests for
// both architectures are required whatever machine this runs on; other keys in the map are
// ignored.
Error ValidatePin(std::string_view kind, std::string_view downloadBase,
                  const std::map<std::string, std::string>& sha256) {
  if (!matches(originPattern(), downloadBase)) {
    return Error::New("nodeagent: " + std::string(kind) + " downloadBase " + Quote(downloadBase) +
                      " is not an http(s) origin with no path");
  }
  for (const char* arch : {"x86_64", "aarch64"}) {
    auto it = sha256.find(arch);
    // A missing architecture is checked as empty text, so it takes the same path as a malformed
    // digest. The view points into the map, which outlives it.
    std::string_view digest = it == sha256.end() ? std::string_view() : std::string_view(it->second);
    if (!matches(sha256Pattern(), digest)) {
      return Error::New("nodeagent: " + std::string(kind) + " sha256 for " + arch +
                        " is not 64 lowercase hex characters");
    }
  }
  return Error();
}

// The pin is optional, so its absence is valid; once present, it is checked in full.
Error ValidateMeshdPin(const std::optional<MeshdPin>& pin) {
  if (!pin) return Error();
  return ValidatePin("orvane-meshd", pin->DownloadBase, pin->Sha256);
}

base::Result<Config> LoadConfig(const std::string& path) {
  // An empty path is an error and does not fall back to kDefaultConfigPath; choosing that is left
  // to the caller.
  if (path.empty()) return Error::New("nodeagent: no config path was given");
  auto text = base::fs::ReadFile(path);
  if (!text.ok()) return Error::Wrap("nodeagent: reading " + path + ": ", text.error());
  auto decoded = DecodeConfig(*text);
  if (!decoded.ok()) {
    return Error::Wrap("nodeagent: " + path + " is not a join config: ", decoded.error());
  }
  Config c = WithDefaults(std::move(*decoded));
  // Replaces whatever configPath the file itself gave. It is set before Validate, so a relative
  // argument such as "join.json" may be read and decoded but is then refused as not absolute.
  c.ConfigPath = path;
  if (Error e = Validate(c)) return e;
  return c;
}

}  // namespace orvane::nodeagent
