// The join command: fetch the node's join secrets from the cluster OpenBao
// through the OpenBao link, write them where k3s and the node's units read
// them, bring up the apiserver link, tell the service manager the node is
// ready, and keep both links running until the process is told to stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/nodeagent/config.h"
#include "internal/nodeagent/files.h"
#include "internal/openbao/openbao.h"

namespace orvane::nodeagent {

// ---- Join secrets ----

// The claim document, provisioned on the guest before the join.
struct ClaimDocument {
  std::string Node;      // "node": the node's name in the cluster
  std::string JWTMount;  // "jwtMount": the cluster OpenBao's JWT auth mount
  std::string Role;      // "role"
  std::string Audience;  // "audience": of the workload identity token
  std::string KVMount;   // "kvMount": key-value version 2 mount
  std::string KVPath;    // "kvPath": the node's entry, one segment
  ORVANE_JSON_FIELDS(ClaimDocument, Req("node", &Self::Node),
                     Req("jwtMount", &Self::JWTMount),
                     Req("role", &Self::Role),
                     Req("audience", &Self::Audience),
                     Req("kvMount", &Self::KVMount),
                     Req("kvPath", &Self::KVPath));
};

// Decodes the claim document read from path (named in the errors): every
// name it carries is safe, and the audience is set.
base::Result<ClaimDocument> decodeClaim(std::string_view text, const std::string& path);

// Fetches the join secrets and writes them, unless an earlier run completed
// the fetch. The configuration has its defaults and is valid.
base::Error prepare(const base::Context& ctx, const Config& cfg, const base::Logger& log);

// Waits for the guest login helper, then has it obtain a workload identity
// token for audience.
base::Result<std::string> exchangeWorkloadToken(const base::Context& ctx, const Config& cfg,
                                                const std::string& audience,
                                                const base::Logger& log);

// Logs in to the claim's JWT mount and role; every failure is retried while
// the OpenBao link comes up. Returns the OpenBao client token.
base::Result<std::string> loginOpenBao(const base::Context& ctx, const Config& cfg,
                                       const openbao::Client& client, const ClaimDocument& claim,
                                       const std::string& jwt, const base::Logger& log);

// Reads the node's key-value entry with a client that carries a token;
// retried like the login. Returns the node secret object.
base::Result<JSONObject> readNodeKV(const base::Context& ctx, const Config& cfg,
                                    const openbao::Client& client, const ClaimDocument& claim,
                                    const base::Logger& log);

// The object at data.data of a key-value version 2 read.
base::Result<JSONObject> kvData(const JSONObject& read);

// Checks the apiserver link's address, port and ticket, in that order.
base::Error guardLinkEnv(std::string_view address, std::string_view port, std::string_view ticket);

// ---- Cluster links and join supervision ----

// The long-running body of the join command. Returns once ctx ends (success)
// or when a step before the readiness notice fails; either way both link
// children are killed and both supervisors have returned.
base::Error Join(const base::Context& ctx, Config cfg, const base::Logger& log);

// "connect-tcp", "--addr", the OpenBao link address, the ticket.
base::Result<std::vector<std::string>> openBaoLinkArgs(const Config& cfg);
// "connect-tcp", "--addr", address:port, ticket, from the apiserver link
// file; makes sure the address is on the loopback interface.
base::Result<std::vector<std::string>> apiserverLinkArgs(const Config& cfg);

// Adds address/32 to lo unless lo already has it.
base::Error ensureLoopbackAlias(const std::string& address);

// Runs the named link ("openbao" or "apiserver") and restarts its child
// after growing delays whenever it exits, until ctx ends.
void superviseLink(const base::Context& ctx, Config cfg, const std::string& name,
                   const base::Logger& log, const base::SteadyClock& clock = {});

}  // namespace orvane::nodeagent
