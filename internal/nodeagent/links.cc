// The two cluster links: dumbpipe children that listen on a local address
// and carry each connection to the peer their ticket names, restarted with
// growing delays whenever they exit.
#include <chrono>
#include <memory>

#include "internal/base/fs.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/interface_addresses.h"
#include "internal/nodeagent/join.h"
#include "internal/systemdunit/restart.h"

namespace orvane::nodeagent {

using base::Error;
using base::Result;

namespace {

// A child that ran longer than this was a working link, so the next
// restart starts the delays over.
constexpr std::chrono::seconds kLongLived{60};
constexpr std::chrono::seconds kAliasTimeout{10};

// Every address of lo counts, labelled ones ("lo:0") too: adding one that
// is there already fails with "Address already assigned". When lo's
// addresses cannot be listed, ip is the judge: it adds the alias, or says
// why it cannot.
Error ensureLoopbackAlias(const base::Context& ctx, const std::string& address) {
  Result<std::vector<std::string>> have = interfaceAddresses(ctx, "lo");
  if (have.ok()) {
    for (const std::string& a : *have) {
      if (a == address) return Error();
    }
  }
  RunResult got = run(ctx, "ip", {"addr", "add", address + "/32", "dev", "lo"});
  if (got.err) return Error::Wrap("nodeagent: adding " + address + "/32 to lo: ", got.err);
  return Error();
}

}  // namespace

Result<std::vector<std::string>> openBaoLinkArgs(const Config& cfg) {
  Result<std::string> text = base::fs::ReadFile(cfg.OpenBaoTicketPath);
  if (!text.ok()) {
    return Error::Wrap("nodeagent: reading the OpenBao ticket " + cfg.OpenBaoTicketPath + ": ",
                       text.error());
  }
  std::string ticket = base::TrimSpace(*text);
  if (ticket.empty()) {
    return Error::New("nodeagent: the OpenBao ticket " + cfg.OpenBaoTicketPath + " is empty");
  }
  return std::vector<std::string>{"connect-tcp", "--addr", cfg.OpenBaoLinkAddress, std::move(ticket)};
}

Result<std::vector<std::string>> apiserverLinkArgs(const Config& cfg) {
  Result<EnvFile> env = readEnvFile(cfg.APIServerEnvPath);
  if (!env.ok()) return Error::Wrap("nodeagent: reading " + cfg.APIServerEnvPath + ": ", env.error());
  auto get = [&](const char* key) {
    auto it = env->find(key);
    return it == env->end() ? std::string() : it->second;
  };
  const std::string address = get("ADVERTISE_ADDRESS");
  const std::string port = get("APISERVER_PORT");
  const std::string ticket = get("APISERVER_TICKET");
  if (Error e = guardLinkEnv(address, port, ticket)) return e;
  if (Error e = ensureLoopbackAlias(address)) return e;
  return std::vector<std::string>{"connect-tcp", "--addr", address + ":" + port, ticket};
}

Error ensureLoopbackAlias(const std::string& address) {
  // Its own time limit, not the caller's: a half-done alias is worse than
  // a late stop.
  auto limit = base::WithTimeout(base::Context::Background(), kAliasTimeout);
  return ensureLoopbackAlias(limit.ctx(), address);
}

void superviseLink(const base::Context& ctx, Config cfg, const std::string& name,
                   const base::Logger& log, const base::SteadyClock& clock) {
  systemdunit::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(30));
  while (!ctx.done()) {
    Result<std::vector<std::string>> args = Error::New("nodeagent: unknown link " + name);
    if (name == "openbao") {
      args = openBaoLinkArgs(cfg);
    } else if (name == "apiserver") {
      args = apiserverLinkArgs(cfg);
    }
    if (!args.ok()) {
      log.error("the link cannot start", {{"link", name}, {"err", args.error().message()}});
      if (clock.sleep(ctx, backoff.Next())) return;
      continue;
    }

    const base::Clock::time_point started = clock.now();
    Error exited;
    {
      base::ProcessOptions opts;
      opts.stdinMode = base::Stream::Null;
      opts.stdoutMode = base::Stream::Inherit;
      opts.stderrMode = base::Stream::Inherit;
      auto child = base::Process::Start(ctx, cfg.DumbpipePath, *args, opts);
      exited = child.ok() ? (*child)->wait() : child.error();
    }
    if (ctx.done()) return;
    if (clock.now() - started > kLongLived) backoff.Reset();
    const std::chrono::nanoseconds delay = backoff.Next();
    log.warn("the link child exited; restarting it",
             {{"link", name}, {"err", exited.message()}, {"after", delay}});
    if (clock.sleep(ctx, delay)) return;
  }
}

}  // namespace orvane::nodeagent
