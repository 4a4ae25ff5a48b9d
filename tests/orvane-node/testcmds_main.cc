// orvane-node with two extra commands for the command-line tests:
// "wait" returns once its context is cancelled, "fail" returns an error, and
// "units" records what it was given.
#include <fstream>
#include <string>
#include <vector>

#include "cmd/orvane-node/cli.h"

using orvane::base::Error;

int main(int argc, char** argv) {
  auto commands = orvane::nodecli::nodeCommands();
  commands.operations["wait"] = [](const orvane::base::Context& ctx, orvane::nodeagent::Config cfg,
                                   const orvane::base::Logger& log) {
    log.info("waiting for a signal", {{"attempt", 1}});
    // Tells the test that the signal handlers are in place.
    std::ofstream(cfg.ConfigPath + ".ready") << "ready";
    ctx.wait();
    return Error();
  };
  commands.operations["fail"] = [](const orvane::base::Context&, orvane::nodeagent::Config,
                                   const orvane::base::Logger&) {
    return Error::Wrap("nodeagent: broken: ", Error::New("boom"));
  };
  commands.installUnits = [](const std::string& root, orvane::nodeagent::Config cfg) {
    if (root == "/fail") return Error::New("systemdunit: cannot install");
    (void)cfg;
    return Error();
  };
  commands.startUnits = [](const orvane::base::Context&, orvane::nodeagent::Config,
                           const orvane::base::Logger&) { return Error(); };
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::nodecli::run(args, commands);
}
