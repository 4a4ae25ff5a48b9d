/*
 * Runs an OpenBao server as a child process for tests and talks to it through the bao program and
 * over HTTP. startDev and start write a configuration file, launch the process through /bin/sh and
 * poll sys/health until it answers; a server made by start then needs initAndUnseal before it has
 * a root token. The arguments of the last launch are kept, so restart can bring the same server
 * back, and unseal reuses the stored key. The cli calls all go through run, which sets address and
 * token in the environment and logs the command. The process belongs to the Server object, whose
 * destructor stops it.
 */
#include "tests/bao/bao_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


#include "internal/base/crypto.h"
#include "tests/support/http_call.h"

extern char** environ;

namespace orvane::bao {
namespace {

// The timeout message in waitForHealth spells this limit out as 60 s, so change both together.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopGrace = std::chrono::seconds(10);

// A file that cannot be opened reads as empty rather than as an error, so log() can be called
// before the server has written anything.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string fileSHA256(const std::string& path) { return base::SHA256Hex(readAll(path)); }

namespace {

// Our environment with the given variables set on top.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set) {
  // Inherited entries that are about to be set are dropped first, so no name appears twice: FOO=1
  // with FOO set to 2 leaves only FOO=2. An empty value still counts as set, which lets run
  // replace an inherited token with an empty one.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// unshare(1) with a mount namespace, and a user namespace when we are not
// root (one is needed to make the other).
std::vector<std::string> unshareMount() {
  if (::geteuid() == 0) return {"unshare", "-m"};
  // -r maps the caller to root inside the new user namespace, which the later bind mount needs.
  return {"unshare", "-r", "-m"};
}

// Appends the command line to the build's command log, after the name of
// the test program and a tab, one line per command in one write, so that
// the documentation test can check the guides' commands against the ones
// the tests ran.
void recordCommand(const std::vector<std::string>& args) {
  const char* path = ORVANE_BAO_COMMAND_LOG;
  std::string line = std::string(program_invocation_short_name) + "\tbao";
  for (const std::string& a : args) {
    std::string flat = a;
    // A newline inside an argument would split the entry in two and break the one line per command
    // rule.
    for (char& c : flat) {
      if (c == '\n') c = ' ';
    }
    line += " " + flat;
  }
  line += "\n";
  // O_APPEND puts each write at the current end of the file, so test programs running side by side
  // do not overwrite each other's lines. A log that cannot be opened is passed over, and the
  // command itself still runs.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

bool ownResolvConfPossible() {
  std::vector<std::string> args = unshareMount();
  // Tries the same unshare options that launch uses, on a command that does nothing, so the answer
  // matches what a real start would meet.
  args.insert(args.end(), {"--", "true"});
  base::ProcessOptions o;
  o.stdoutMode = base::Stream::Null;
  o.stderrMode = base::Stream::Null;
  auto got = base::RunProcess(base::Context::Background(), args.front(),
                              std::vector<std::string>(args.begin() + 1, args.end()), o);
  return !got.error;
}

std::string baoProgram() {
  std::string p = ORVANE_BAO_PROGRAM;
  return ::access(p.c_str(), X_OK) == 0 ? p : "";
}

bool skipWithoutOpenBao() {
  if (!baoProgram().empty()) return false;
  const char* require = std::getenv("ORVANE_REQUIRE_OPENBAO");
  // Only the exact value 1 forbids skipping; unset or any other text lets the test skip.
  return require == nullptr || std::string(require) != "1";
}

int processesOf(const std::string& path) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    // readlink adds no terminating NUL, so the length it returns bounds the string. It fails for
    // processes that have just ended or may not be inspected, and those are not counted. The link
    // holds the resolved absolute path, so a path given through a symlink matches nothing.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
  }
  ::closedir(proc);
  return count;
}

std::string reportedVersion(const std::string& program) {
  auto got = base::RunProcess(base::Context::Background(), program, {"--version"});
  // Keeps what follows the first space: "demo 1.4.0" gives "1.4.0". Without a space, find returns
  // npos, adding 1 wraps to 0, and the whole output is kept.
  std::string out = got.out.substr(got.out.find(' ') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

nlohmann::json HTTPAnswer::json() const {
  // With exceptions off, a body that does not parse gives a discarded value. contains() is false
  // on it, so initAndUnseal reports such an answer as an error.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

base::Result<std::unique_ptr<Server>> Server::startDev(const base::Context& ctx,
                                                        ServerOptions options) {
  if (baoProgram().empty()) return base::Error::New("OpenBao is not built (tests/bao/build.sh)");
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  const ServerOptions& o = s->options_;
  // Making the default plugin folder also makes workDir above it, which the configuration file
  // below needs.
  std::filesystem::create_directories(s->pluginDir());
  std::string listen = o.listenHost + ":" + std::to_string(freePort());
  s->address_ = "http://" + listen;
  std::string config = o.workDir + "/server.hcl";
  std::ofstream(config) << "plugin_directory = \"" << s->pluginDir() << "\"\n" << o.extraConfig;
  if (base::Error e = s->launch({"server", "-dev", "-dev-root-token-id=" + o.rootToken,
                                 "-dev-listen-address=" + listen, "-config=" + config})) {
    return e;
  }
  if (base::Error e = s->waitForHealth(ctx, true)) return e;
  return s;
}

base::Result<std::unique_ptr<Server>> Server::start(const base::Context& ctx, ServerOptions options,
                                                     const std::string& address,
                                                     const std::string& config) {
  if (baoProgram().empty()) return base::Error::New("OpenBao is not built (tests/bao/build.sh)");
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  // A new server has no root token yet, so the default from ServerOptions must not be sent;
  // initAndUnseal fills in the real one.
  s->options_.rootToken.clear();
  s->address_ = address;
  std::filesystem::create_directories(s->options_.workDir);
  std::string path = s->options_.workDir + "/server.hcl";
  std::ofstream(path) << config;
  s->args_ = {"server", "-config=" + path};
  // restart also serves as the first start, because stop returns at once while there is no
  // process.
  if (base::Error e = s->restart(ctx)) return e;
  return s;
}

base::Error Server::restart(const base::Context& ctx) {
  stop();
  if (base::Error e = launch(args_)) return e;
  // A restarted server may still be sealed, so any answer is enough here; the caller runs unseal
  // to get it active.
  return waitForHealth(ctx, false);
}

base::Error Server::launch(const std::vector<std::string>& args) {
  // restart passes args_ itself, which makes this a self-assignment; std::vector leaves its
  // contents intact.
  args_ = args;
  std::map<std::string, std::string> env = options_.env;
  env["BAO_LOG"] = options_.workDir + "/server.log";
  // A dev server writes its token to ~/.vault-token: each its own, so that
  // servers started side by side do not race for one file.
  if (env.count("HOME") == 0) env["HOME"] = options_.workDir;
  base::ProcessOptions run;
  run.stdoutMode = base::Stream::Null;
  run.stderrMode = base::Stream::Null;
  run.env = environmentWith(env);
  // The server lives until stop(), not only while a test's context does.
  life_ = base::WithCancel(base::Context::Background());
  // exec replaces the shell with the server under the same process id, so the signals from stop
  // and kill reach the server itself. Appending keeps the log of earlier runs across a restart.
  std::string script = "exec \"$0\" \"$@\" >>\"$BAO_LOG\" 2>&1";
  if (!options_.resolvConf.empty()) {
    // The bind mount stays inside the new namespace (unshare makes its
    // mounts private).
    env["BAO_RESOLV_CONF"] = options_.resolvConf;
    // run.env was built before BAO_RESOLV_CONF was added, so it has to be built again for the
    // script to see the variable.
    run.env = environmentWith(env);
    std::string unshare;
    for (const std::string& a : unshareMount()) unshare += a + " ";
    // The outer shell opens the log before unshare runs, so errors from unshare and mount land
    // there too. The && keeps the server from starting with the machine's own resolv.conf when the
    // mount fails. The program and its arguments are handed on to the inner shell as its own $0
    // and $@.
    script = "exec " + unshare +
             "-- /bin/sh -c 'mount --bind \"$BAO_RESOLV_CONF\" /etc/resolv.conf && exec \"$0\" \"$@\"' "
             "\"$0\" \"$@\" >>\"$BAO_LOG\" 2>&1";
  }
  // The first argument after the script becomes $0 and the rest $@, so bao, server, -dev runs "bao
  // server -dev" without any quoting of the arguments.
  std::vector<std::string> shArgs = {"-c", script, baoProgram()};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  auto process = base::Process::Start(life_.ctx(), "/bin/sh", shArgs, run);
  if (!process.ok()) {
    life_.cancel();
    return base::Error::Wrap("starting OpenBao: ", process.error());
  }
  process_ = std::move(*process);
  // Set once the process has started, before it answers, so running() does not mean ready.
  up_ = true;
  return base::Error();
}

base::Error Server::waitForHealth(const base::Context& ctx, bool active) {
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (true) {
    // Any answer means the listener is up; an uninitialised, sealed or
    // standby server answers with a status of its own.
    auto health = http(ctx, "GET", "sys/health", nullptr, "");
    // With active set, only status 200 ends the wait; otherwise any HTTP answer does. Failed
    // connections are simply tried again 100 ms later until the context ends or the limit passes.
    if (health.ok() && (!active || health->status == 200)) return base::Error();
    if (ctx.done()) return ctx.err();
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("OpenBao did not answer within 60 s: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

base::Error Server::initAndUnseal(const base::Context& ctx) {
  // One share with a threshold of one means that a single sys/unseal call is enough.
  auto init = http(ctx, "PUT", "sys/init", {{"secret_shares", 1}, {"secret_threshold", 1}}, "");
  if (!init.ok()) return base::Error::Wrap("sys/init: ", init.error());
  nlohmann::json answer = init->json();
  if (init->status != 200 || !answer.contains("root_token")) {
    return base::Error::New("sys/init answered " + std::to_string(init->status) + ": " + init->body);
  }
  unsealKey_ = answer["keys_base64"][0];
  options_.rootToken = answer["root_token"];
  return unseal(ctx);
}

base::Error Server::unseal(const base::Context& ctx) {
  auto got = http(ctx, "PUT", "sys/unseal", {{"key", unsealKey_}}, "");
  if (!got.ok()) return base::Error::Wrap("sys/unseal: ", got.error());
  if (got->status != 200) {
    return base::Error::New("sys/unseal answered " + std::to_string(got->status) + ": " + got->body);
  }
  return waitForHealth(ctx, true);
}

void Server::kill() {
  if (!process_) return;
  // Cleared before the signal, so other threads do not see the server as running while it is being
  // brought down.
  up_ = false;
  process_->signal(SIGKILL);
  (void)process_->wait();
  life_.cancel();
  process_.reset();
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!process_) return;
  up_ = false;
  process_->signal(SIGTERM);
  auto waited = base::WithCancel(base::Context::Background());
  // wait() below has no limit of its own, so this thread cancels the process's context if the
  // grace period runs out first.
  std::thread watchdog([&, waited = waited.ctx()] {
    if (!waited.waitFor(kStopGrace)) life_.cancel();
  });
  (void)process_->wait();
  // Wakes the watchdog early after a quick exit. It must be joined before life_ and process_ are
  // touched, since it uses life_ by reference and a thread left joinable would end the program.
  waited.cancel();
  watchdog.join();
  life_.cancel();
  process_.reset();
}

std::string Server::log() const { return readAll(options_.workDir + "/server.log"); }

base::Error Server::registerAuthPlugin(const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& extraArgs) {
  std::string name = std::filesystem::path(program).filename();
  // The plugin folder must already exist here: startDev creates it, start does not.
  std::string target = pluginDir() + "/" + name;
  std::error_code ec;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Error::New("copying " + program + ": " + ec.message());
  // The digest is taken from the copy in the plugin folder, the file the server will run, not from
  // the source program.
  std::vector<std::string> args = {"plugin", "register", "-sha256=" + fileSHA256(target)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.insert(args.end(), {"auth", name});
  CLIResult r = cli(ctx, args);
  if (!r.ok()) return base::Error::New("bao plugin register " + name + ": " + r.err);
  return base::Error();
}

CLIResult Server::cli(const base::Context& ctx, const std::vector<std::string>& args) const {
  return cliAs(ctx, options_.rootToken, args);
}

CLIResult Server::cliAs(const base::Context& ctx, const std::string& token,
                        const std::vector<std::string>& args) const {
  return run(ctx, token, args, {});
}

CLIResult Server::run(const base::Context& ctx, const std::string& token,
                      const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnv) const {
  std::map<std::string, std::string> env = {{"VAULT_ADDR", address_}, {"BAO_ADDR", address_},
                                            {"VAULT_TOKEN", token}, {"BAO_TOKEN", token},
                                            {"HOME", options_.workDir}};
  // Applied last, so the caller's variables win over the defaults above.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  base::ProcessOptions opts;
  opts.env = environmentWith(env);
  recordCommand(args);
  base::RunOutput got = base::RunProcess(ctx, baoProgram(), args, opts);
  return CLIResult{std::move(got.out), std::move(got.err), std::move(got.error)};
}

base::Result<nlohmann::json> Server::cliJSON(const base::Context& ctx, const std::string& token,
                                             const std::vector<std::string>& args) const {
  // JSON is asked for through the environment, so the arguments, and with them the recorded
  // command, stay as the caller gave them.
  CLIResult r = run(ctx, token, args, {{"VAULT_FORMAT", "json"}, {"BAO_FORMAT", "json"}});
  if (!r.ok()) return base::Error::New("bao " + args.front() + ": " + r.err);
  auto parsed = nlohmann::json::parse(r.out, nullptr, false);
  if (parsed.is_discarded()) return base::Error::New("bao " + args.front() + " printed no JSON: " + r.out);
  return parsed;
}

std::string HTTPAnswer::header(const std::string& lowerName) const {
  for (const auto& [n, v] : headers) {
    // Names are compared exactly, so lowerName must be lower case. The first match wins, and a
    // missing header looks the same as an empty one.
    if (n == lowerName) return v;
  }
  return "";
}

base::Result<HTTPAnswer> Server::http(const base::Context& ctx, const std::string& method,
                                      const std::string& path, const nlohmann::json& body,
                                      const std::string& token,
                                      const std::vector<std::string>& headers) const {
  testing::HttpCall call;
  call.method = method;
  call.url = address_ + "/v1/" + path;
  // Only a JSON null means no body; an empty object is still sent as {}.
  if (!body.is_null()) {
    call.body = body.dump();
    call.headers.push_back("Content-Type: application/json");
  }
  if (!token.empty()) call.headers.push_back("X-Vault-Token: " + token);
  call.headers.insert(call.headers.end(), headers.begin(), headers.end());
  auto got = testing::send(ctx, call);
  // Only a failed call is an error here. An answer such as 403 is returned as a normal result, so
  // callers check status themselves.
  if (!got.ok()) return got.error();
  return HTTPAnswer{got->status, std::move(got->body), std::move(got->headers)};
}

}  // namespace orvane::bao
