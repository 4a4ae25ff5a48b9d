// The command words this build of orvane-node knows. Each operation adds
// its line here.
#include "cmd/orvane-node/check_config.h"
#include "cmd/orvane-node/cli.h"
#include "internal/nodeagent/cni.h"
#include "internal/nodeagent/diagnose.h"
#include "internal/nodeagent/host.h"
#include "internal/nodeagent/join.h"
#include "internal/nodeagent/meshd.h"
#include "internal/nodeagent/units.h"

namespace orvane::nodecli {

// Each key is the exact word a user types, since run looks it up unchanged. The units functions
// stay outside the map because run chooses between them by a second word and gives the install one
// a root; it enters that branch only when both are set.
Commands nodeCommands() {
  Commands c;
  c.operations["join"] = nodeagent::Join;
  c.operations["cni"] = nodeagent::CNI;
  c.operations["diagnose"] = nodeagent::Diagnose;
  c.operations["hostname"] = nodeagent::Hostname;
  c.operations["dns-link"] = nodeagent::DNSLink;
  c.operations["masquerade"] = nodeagent::Masquerade;
  c.operations["install-meshd"] = nodeagent::InstallMeshd;
  c.operations["check-config"] = CheckConfig;
  c.installUnits = nodeagent::InstallUnits;
  c.startUnits = nodeagent::StartUnits;
  return c;
}

}  // namespace orvane::nodecli
