/*
 * Turns the argument list into one call and an exit status: 0 for success or help, 1 when the
 * configuration or the operation fails, 2 for a command line that is not understood. Flags are
 * parsed before the configuration loads, because they can change its path. Apart from the version
 * word, a command gets its work from the Commands table passed in, so this code does not depend on
 * the operations themselves.
 */
#include "cmd/orvane-node/cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "cmd/orvane-node/flags.h"
#include "internal/base/signal_context.h"
#include "orvane/version.h"

namespace orvane::nodecli {

const char kUsage[] =
    "orvane-node - the guest node agent\n"
    "\n"
    "  orvane-node join [--config PATH]\n"
    "  orvane-node cni [--config PATH]\n"
    "  orvane-node diagnose [--config PATH]\n"
    "  orvane-node hostname [--config PATH]\n"
    "  orvane-node dns-link [--config PATH]\n"
    "  orvane-node masquerade [--config PATH]\n"
    "  orvane-node install-meshd [--config PATH]\n"
    "  orvane-node units install [--config PATH] [--root DIR]\n"
    "  orvane-node units start [--config PATH]\n"
    "  orvane-node check-config [--config PATH]\n"
    "  orvane-node version\n"
    "\n"
    "The config path defaults to $ORVANE_NODE_CONFIG or /etc/orvane/node/join.json.\n";

namespace {

// A write may take only part of the text, so the rest is tried again; an error or a zero count
// drops what remains without a report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void writeStderr(std::string_view text) { writeAll(2, text); }

int usage() {
  writeStderr(kUsage);
  return 2;
}

// A variable that is set but empty counts as unset and gives the built-in path.
std::string configPathFromEnv() {
  const char* v = std::getenv("ORVANE_NODE_CONFIG");
  if (v != nullptr && *v != '\0') return v;
  return std::string(nodeagent::kDefaultConfigPath);
}

// The parser has already written the help or the error message, so only the status is left to
// choose.
int flagCode(FlagSet::Outcome outcome) { return outcome == FlagSet::Outcome::Help ? 0 : 2; }

int fail(const std::string& command, const base::Error& err) {
  writeStderr("orvane-node " + command + ": " + err.message() + "\n");
  return 1;
}

base::Logger logger() { return base::Logger(); }

// Cancelled by the first SIGINT or SIGTERM; the handlers stay installed so
// that later signals are swallowed while the operation winds down.
base::Context commandContext() {
  // Being static, the context and its handlers are made at the first call and last until the
  // process exits.
  static auto ctx = base::SignalContext(base::Context::Background(), {SIGINT, SIGTERM});
  return ctx.ctx();
}

}  // namespace

int run(const std::vector<std::string>& args, const Commands& commands) {
  if (args.empty()) return usage();
  const std::string& word = args[0];
  // Before any configuration: an image builder asks a fresh binary.
  if (word == "version" || word == "--version") {
    if (args.size() != 1) return usage();
    writeAll(1, std::string("orvane-node ") + kVersion + "\n");
    return 0;
  }

  // The default must be in place before the flag is registered, since registration copies it for
  // the help text and parsing overwrites it.
  std::string configPath = configPathFromEnv();
  std::string root;
  FlagSet flags("orvane-node " + word, writeStderr);
  flags.string("config", &configPath, "the join config file");
  flags.string("root", &root, "the root under which the units are installed");
  if (auto outcome = flags.parse({args.begin() + 1, args.end()});
      outcome != FlagSet::Outcome::Ok) {
    return flagCode(outcome);
  }
  const std::vector<std::string>& positional = flags.args();

  // If either function is absent, the word falls through to the general path below, where "units
  // install" ends in the usage text because of its extra argument.
  if (word == "units" && commands.installUnits && commands.startUnits) {
    if (positional.size() != 1) return usage();
    auto cfg = nodeagent::LoadConfig(configPath);
    if (!cfg.ok()) return fail("units", cfg.error());
    base::Logger log = logger();
    const std::string& mode = positional[0];
    if (mode == "start") {
      if (base::Error e = commands.startUnits(commandContext(), *cfg, log)) {
        return fail("units start", e);
      }
      return 0;
    }
    if (mode == "install") {
      if (base::Error e = commands.installUnits(root, *cfg)) return fail("units install", e);
      log.info("installed the node units", {{"root", root}});
      return 0;
    }
    return usage();
  }

  if (!positional.empty()) return usage();
  auto cfg = nodeagent::LoadConfig(configPath);
  if (!cfg.ok()) return fail(word, cfg.error());
  // The word is looked up after the configuration has loaded, so an unknown word gives status 2
  // with a good configuration but status 1 with one that fails to load.
  auto op = commands.operations.find(word);
  if (op == commands.operations.end()) return usage();
  base::Context ctx = commandContext();
  base::Logger log = logger();
  if (base::Error e = op->second(ctx, std::move(*cfg), log)) return fail(word, e);
  return 0;
}

}  // namespace orvane::nodecli
