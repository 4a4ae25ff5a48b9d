// The entry of orvane-node: reads the command word and flags, loads the join
// configuration, makes the logger and the signal context, calls the one
// operation the command names and turns its result into the exit status.
// "version" alone needs no configuration.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodecli {

// An operation of a command word.
using Operation = std::function<base::Error(const base::Context&, nodeagent::Config,
                                            const base::Logger&)>;
using InstallUnitsFn = std::function<base::Error(const std::string& root, nodeagent::Config)>;

struct Commands {
  std::map<std::string, Operation> operations;  // "join", "cni", ...
  InstallUnitsFn installUnits;                  // "units install"; absent while not built
  Operation startUnits;                         // "units start"; absent while not built
};

// The real command table of this build.
Commands nodeCommands();

// The program-wide usage text.
extern const char kUsage[];

// The whole behaviour of the program for the arguments after its name;
// returns the exit status (0, 1 or 2).
int run(const std::vector<std::string>& args, const Commands& commands);

}  // namespace orvane::nodecli
