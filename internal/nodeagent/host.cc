/*
 * Carries out three separate host set-ups: the host name, a local DNS address and masquerading for
 * pods. Hostname gets its name from nodeName and compares it with the kernel's, while DNSLink and
 * Masquerade run system tools and take a failed query as a sign that something is missing. The
 * first change that fails ends the command with its error and leaves earlier steps in place, so a
 * later run carries on from there.
 */
#include "internal/nodeagent/host.h"

#include <cstdlib>
#include <vector>

#include "internal/base/quote.h"
#include "internal/nodeagent/files.h"
#include "internal/nodeagent/sethostname.h"

namespace orvane::nodeagent {

using base::Error;

base::Result<std::string> nodeName(const Config& cfg) {
  std::string name;
  if (const char* env = std::getenv("NODE_NAME"); env != nullptr && *env != '\0') {
    name = env;
  } else {
    // Read only when the environment gives no name, so an unreadable file does no harm while
    // NODE_NAME is set.
    base::Result<EnvFile> file = readEnvFile(cfg.APIServerEnvPath);
    if (!file.ok()) {
      return Error::Wrap("nodeagent: reading " + cfg.APIServerEnvPath + " for NODE_NAME: ",
                         file.error());
    }
    // A missing key leaves the name empty, and it goes through the same check as any other.
    if (auto it = file->find("NODE_NAME"); it != file->end()) name = it->second;
  }
  if (!validName(name)) {
    return Error::New("nodeagent: NODE_NAME " + base::Quote(name) + " is not a node name");
  }
  return name;
}

Error Hostname(const base::Context&, Config cfg, const base::Logger& log) {
  base::Result<std::string> name = nodeName(cfg);
  if (!name.ok()) return name.error();
  // Checked before anything is written, so that a name the kernel cannot take never reaches the
  // hostname file.
  if (name->size() > kMaxHostnameBytes) {
    return Error::New("nodeagent: node name " + *name + " is longer than the 64 bytes a hostname holds");
  }
  // A failure to read the current name is treated as a difference, and the name is set anyway.
  if (base::Result<std::string> current = kernelHostname(); current.ok() && *current == *name) {
    return Error();
  }
  // The file comes before the kernel, because the test above looks only at the kernel's name. If
  // setting that fails, the next run still sees a difference and does both steps; the other way
  // round, a failed file write would be skipped from then on.
  if (Error e = writeAtomic(cfg.HostnamePath, *name + "\n", 0644)) return e;
  if (Error e = setHostname(*name)) return e;
  log.info("hostname set to the node name", {{"node", *name}});
  return Error();
}

Error DNSLink(const base::Context& ctx, Config, const base::Logger& log) {
  const std::string link(kDNSLinkName);
  const std::string address = std::string(kNodeDNSAddress) + "/32";
  // The driver may be built in or loaded already; "add" below says if not.
  (void)run(ctx, "modprobe", {"dummy"});
  if (run(ctx, "ip", {"link", "show", link}).err) {
    if (Error e = run(ctx, "ip", {"link", "add", link, "type", "dummy"}).err) return e;
  }
  RunResult shown = run(ctx, "ip", {"-4", "addr", "show", "dev", link});
  if (shown.err) return shown.err;
  // The spaces on both sides make the address match as a whole field of the ip output, not as part
  // of a longer one.
  if (shown.out.find(" " + address + " ") == std::string::npos) {
    if (Error e = run(ctx, "ip", {"addr", "add", address, "dev", link}).err) return e;
  }
  // Runs every time; bringing up a link that is already up changes nothing.
  if (Error e = run(ctx, "ip", {"link", "set", link, "up"}).err) return e;
  log.info("the per-node DNS address is on the dummy interface",
           {{"address", kNodeDNSAddress}, {"link", kDNSLinkName}});
  return Error();
}

Error Masquerade(const base::Context& ctx, Config, const base::Logger& log) {
  if (Error e = run(ctx, "sysctl", {"-qw", "net.ipv4.ip_forward=1"}).err) return e;
  const std::string cidr(kClusterCIDR);
  // The check and the append share one builder because -C finds only a rule with the same
  // arguments; if they differed, each run would append another copy. "! -d" leaves traffic between
  // pods within the range with its own source address, and -w waits for the iptables lock instead
  // of failing.
  auto rule = [&](const char* op) {
    return std::vector<std::string>{"-w", "-t", "nat", op, "POSTROUTING", "-s", cidr, "!", "-d",
                                    cidr, "-m", "comment", "--comment",
                                    std::string(kEgressComment), "-j", "MASQUERADE"};
  };
  if (run(ctx, "iptables", rule("-C")).err) {
    if (Error e = run(ctx, "iptables", rule("-A")).err) return e;
  }
  log.info("pod egress is masqueraded",
           {{"clusterCIDR", kClusterCIDR}, {"comment", kEgressComment}});
  return Error();
}

}  // namespace orvane::nodeagent
