// The command words this build of orvane-node knows. Each operation adds
// its line here.
#include "cmd/orvane-node/cli.h"

namespace orvane::nodecli {

Commands nodeCommands() {
  Commands c;
  return c;
}

}  // namespace orvane::nodecli
