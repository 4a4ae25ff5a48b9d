/*
 * Passes the arguments after the program name to run and returns its status.
 */
#include <vector>
#include <string>

#include "cmd/orvane-node/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::nodecli::run(args, orvane::nodecli::nodeCommands());
}
