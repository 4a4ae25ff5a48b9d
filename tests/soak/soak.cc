// orvane_soak: both auth plugins under sustained load through the
// development host program, 8 clients each, on loopback only:
//   sshsig   challenge + login sign-ins with in-process Ed25519 signatures
//   atproto  session proofs against a local authorization server whose
//            access tokens live 2 s, so that a share of the proofs refresh
// One sign-in or proof in 50 is followed by a request the plugin must
// refuse (a replayed challenge, a proof for a foreign origin), so that
// error texts are seen too. The plugin's memory, threads and descriptors
// are sampled at the start, after warm-up (the first tenth of the work),
// every few seconds and at the end. Finally every output of the hosts and
// plugins and every error text is searched for the secrets used.
//
//   orvane_soak [--scale S] [--max-minutes M] [--keep DIR]
//
// --scale multiplies the counts (100,000 sign-ins, 20,000 proofs); "1/100"
// and "0.01" are the same. The run stops at --max-minutes (default 60)
// whatever it has done. Exit status 0 only when every check passes.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/api_client.h"
#include "tests/soak/authorization_server.h"
#include "tests/soak/mount_setup.h"
#include "tests/soak/process_sample.h"
#include "tests/soak/secret_scan.h"
#include "tests/support/hosted_plugin.h"
#include "tests/support/sshsig_signer.h"
#include "tests/support/temp_dir.h"

namespace orvane::soak {
namespace {

using base::Context;
using base::Error;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kRefusalEvery = 50;
constexpr int kAccessSeconds = 2;

// What the clients of one phase saw.
class Tally {
 public:
  void failure(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    ++errors_;
    texts_.push_back(what);
    if (firstErrors_.size() < 10) firstErrors_.push_back(what);
  }
  void refusal(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    ++refusals_;
    texts_.push_back(text);
  }
  void secret(std::string token) {
    std::lock_guard<std::mutex> l(mu_);
    secrets_.push_back(std::move(token));
  }
  long errors() const { return errors_; }
  long refusals() const { return refusals_; }
  const std::vector<std::string>& firstErrors() const { return firstErrors_; }
  const std::vector<std::string>& texts() const { return texts_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::mutex mu_;
  std::atomic<long> errors_{0};
  std::atomic<long> refusals_{0};
  std::vector<std::string> firstErrors_;
  std::vector<std::string> texts_;    // every error text a client was given
  std::vector<std::string> secrets_;  // client tokens handed out
};

struct PhaseResult {
  std::string plugin;
  long planned = 0;
  long done = 0;
  long requests = 0;
  double seconds = 0;
  ProcessSample start, warm, end, peak;  // peak: highest of each after warm-up
  Tally tally;
};

// One unit of work (a sign-in, a proof) by client on its connection; the
// number of HTTP requests it made, 0 when it failed (told to the tally).
using Work = std::function<int(const Context&, ApiClient&, int client, long index, Tally&)>;

void raise(ProcessSample& peak, const ProcessSample& s) {
  peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
  peak.threads = std::max(peak.threads, s.threads);
  peak.fds = std::max(peak.fds, s.fds);
}

// Runs total units over kClients connections, sampling pid meanwhile.
void runPhase(const Context& ctx, const HostedPlugin& host, long total, const Work& work, PhaseResult& r) {
  r.planned = total;
  auto sample = [&](ProcessSample& into) {
    auto s = sampleProcess(host.pluginPid());
    if (!s.ok()) {
      r.tally.failure("sampling the plugin: " + s.error().message());
      return;
    }
    into = *s;
  };
  sample(r.start);
  const long warmAt = std::max<long>(1, total / 10);
  std::atomic<long> next{0}, done{0}, requests{0};
  std::mutex sampleMu;
  bool warmTaken = false;
  auto phaseCtx = base::WithCancel(ctx);
  const auto began = Clock::now();

  std::thread sampler([&, phaseCtx = phaseCtx.ctx()] {
    while (!base::SleepContext(phaseCtx, std::chrono::seconds(10))) {
      ProcessSample s;
      sample(s);
      std::lock_guard<std::mutex> l(sampleMu);
      if (warmTaken) raise(r.peak, s);
      std::printf("  %-8s %7ld/%ld  %s  errors %ld\n", r.plugin.c_str(), done.load(), total, s.text().c_str(),
                  r.tally.errors());
      std::fflush(stdout);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ApiClient client(host.port());
      while (!ctx.done()) {
        const long i = next.fetch_add(1);
        if (i >= total) break;
        int made = work(ctx, client, c, i, r.tally);
        requests += made;
        if (made > 0 && done.fetch_add(1) + 1 == warmAt) {
          std::lock_guard<std::mutex> l(sampleMu);
          sample(r.warm);
          r.peak = r.warm;
          warmTaken = true;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  phaseCtx.cancel();
  sampler.join();
  // gRPC's synchronous server sizes its thread pool to the calls in flight:
  // the end is sampled after a few idle seconds, so that a pool grown for
  // the load is told from leaked threads (the peak shows the pool in use).
  (void)base::SleepContext(ctx, std::chrono::seconds(5));
  sample(r.end);
  raise(r.peak, r.end);
  r.done = done;
  r.requests = requests;
  if (ctx.done()) r.tally.failure("stopped by the time limit after " + std::to_string(r.done) + " units");
}

// The "data" member of a 200 answer, or a failure told to the tally.
std::optional<Json> dataOf(const base::Result<Answer>& a, const std::string& what, Tally& tally) {
  if (!a.ok()) {
    tally.failure(what + ": " + a.error().message());
    return std::nullopt;
  }
  if (a->status != 200) {
    tally.failure(what + ": status " + std::to_string(a->status) + ": " + a->error());
    return std::nullopt;
  }
  return a->body;
}

// A request the plugin must refuse with a 4xx answer and an error text.
int expectRefusal(const base::Result<Answer>& a, const std::string& what, Tally& tally) {
  if (!a.ok()) {
    tally.failure(what + ": " + a.error().message());
    return 0;
  }
  if (a->status < 400 || a->status >= 500 || a->error().empty()) {
    tally.failure(what + ": want a refusal, got status " + std::to_string(a->status) + " " + a->body.dump());
    return 0;
  }
  tally.refusal(a->error());
  return 1;
}

Work sshsigSignIn(const SshsigSetup& s) {
  return [&s](const Context& ctx, ApiClient& api, int c, long i, Tally& tally) -> int {
    const std::string role = "soak-" + std::to_string(c);
    auto issued = dataOf(api.call(ctx, "PUT", "auth/sshsig/challenge", {{"role", role}}, ""), "challenge", tally);
    if (!issued) return 0;
    const std::string challenge = str(*issued, "data", "challenge");
    const Json login = {{"role", role}, {"challenge", challenge}, {"signature", s.signers[c]->sign(challenge)}};
    auto answer = dataOf(api.call(ctx, "PUT", "auth/sshsig/login", login, ""), "login", tally);
    if (!answer) return 0;
    const std::string token = str(*answer, "auth", "client_token");
    if (token.empty()) {
      tally.failure("login gave no client token: " + answer->dump());
      return 0;
    }
    tally.secret(token);
    if (i % kRefusalEvery != 0) return 2;
    int refused = expectRefusal(api.call(ctx, "PUT", "auth/sshsig/login", login, ""), "replayed login", tally);
    return refused == 0 ? 0 : 3;
  };
}

Work atprotoProof(const AuthorizationServer& as, const std::string& root) {
  return [&as, root](const Context& ctx, ApiClient& api, int c, long i, Tally& tally) -> int {
    const std::string path = "auth/atproto/session/" + did(c) + "/proof";
    const std::string htu = std::string(AuthorizationServer::kPDS) + "/xrpc/com.atproto.server.getSession";
    auto answer = dataOf(api.call(ctx, "PUT", path, {{"htm", "GET"}, {"htu", htu}}, root), "proof", tally);
    if (!answer) return 0;
    const std::string owner = as.ownerOf(str(*answer, "data", "access_token"));
    if (owner != did(c) || str(*answer, "data", "dpop_proof").empty()) {
      tally.failure("proof for " + did(c) + " carries a token of " + (owner.empty() ? "nobody" : owner));
      return 0;
    }
    if (i % kRefusalEvery != 0) return 1;
    int refused = expectRefusal(
        api.call(ctx, "PUT", path, {{"htm", "GET"}, {"htu", "https://elsewhere.soak.example/xrpc/x"}}, root),
        "proof for a foreign origin", tally);
    return refused == 0 ? 0 : 2;
  };
}

double growth(const ProcessSample& from, const ProcessSample& to) {
  return from.rssKiB > 0 ? 100.0 * static_cast<double>(to.rssKiB - from.rssKiB) / static_cast<double>(from.rssKiB) : 0;
}

double parseScale(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::strtod(text.c_str(), nullptr);
  double d = std::strtod(text.c_str() + slash + 1, nullptr);
  return d > 0 ? std::strtod(text.substr(0, slash).c_str(), nullptr) / d : 0;
}

int run(int argc, char** argv) {
  double scale = 1;
  int maxMinutes = 60;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = parseScale(argv[++i]);
    else if (a == "--max-minutes" && i + 1 < argc) maxMinutes = std::atoi(argv[++i]);
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else {
      std::fprintf(stderr, "usage: orvane_soak [--scale S] [--max-minutes M] [--keep DIR]\n");
      return 2;
    }
  }
  if (scale <= 0 || scale > 10 || maxMinutes <= 0) {
    std::fprintf(stderr, "orvane_soak: --scale wants (0, 10], --max-minutes more than 0\n");
    return 2;
  }
  const long signIns = std::max<long>(kClients, std::lround(100000 * scale));
  const long proofs = std::max<long>(kClients, std::lround(20000 * scale));

  testing::TempDir temp;
  const std::string dir = keep.empty() ? temp.path() : keep;
  std::filesystem::create_directories(dir);
  auto ctx = base::WithTimeout(Context::Background(), std::chrono::minutes(maxMinutes));
  SecretScan secrets;
  std::vector<std::string> problems;
  auto fail = [&](const std::string& what) { problems.push_back(what); };

  const std::string sshsigRoot = randomHex(16), atprotoRoot = randomHex(16);
  secrets.add(sshsigRoot, "root token");
  secrets.add(atprotoRoot, "root token");

  AuthorizationServer as(dids(kClients), kAccessSeconds);
  secrets.addPEM(as.caPEM(), "CA text");

  std::printf("soak: %ld sshsig sign-ins, %ld atproto proofs, %d clients, at most %d minutes; work in %s\n",
              signIns, proofs, kClients, maxMinutes, dir.c_str());
  std::fflush(stdout);

  PhaseResult sshsig, atproto;
  sshsig.plugin = "sshsig";
  atproto.plugin = "atproto";
  std::string outputs;  // every output and error text, with where it came from

  {
    auto host = HostedPlugin::start(ctx.ctx(), {SOAK_PLUGIN_HOST, SOAK_SSHSIG_PLUGIN, "sshsig", sshsigRoot, dir + "/sshsig-host", ""});
    if (!host.ok()) {
      std::fprintf(stderr, "orvane_soak: %s\n", host.error().message().c_str());
      return 1;
    }
    SshsigSetup setup;
    if (Error err = setUpSshsig(ctx.ctx(), **host, sshsigRoot, kClients, setup)) {
      fail("sshsig setup: " + err.message());
    } else {
      for (const auto& s : setup.bindSecrets) secrets.add(s, "bind secret");
      runPhase(ctx.ctx(), **host, signIns, sshsigSignIn(setup), sshsig);
    }
    if (Error err = (*host)->stop()) fail("sshsig host: " + err.message());
    for (const auto& found : secrets.scan((*host)->output(), "the sshsig host's output")) fail(found);
  }
  {
    auto host = HostedPlugin::start(
        ctx.ctx(), {SOAK_PLUGIN_HOST, SOAK_ATPROTO_PLUGIN, "atproto", atprotoRoot, dir + "/atproto-host", dir + "/atproto-storage.json"});
    if (!host.ok()) {
      std::fprintf(stderr, "orvane_soak: %s\n", host.error().message().c_str());
      return 1;
    }
    std::vector<std::string> signedIn;
    Error setUp = setUpAtproto(ctx.ctx(), **host, atprotoRoot, as, kClients, signedIn);
    for (auto& token : signedIn) atproto.tally.secret(std::move(token));
    if (setUp) {
      fail("atproto setup: " + setUp.message());
    } else {
      runPhase(ctx.ctx(), **host, proofs, atprotoProof(as, atprotoRoot), atproto);
      for (const auto& d : storedPrivateKeys(dir + "/atproto-storage.json")) secrets.add(d, "private key");
      // Sign-out revokes each session's refresh token.
      ApiClient api((*host)->port());
      for (int c = 0; c < kClients; ++c) {
        auto out = dataOf(api.call(ctx.ctx(), "DELETE", "auth/atproto/session/" + did(c), nullptr, atprotoRoot), "sign-out",
                          atproto.tally);
        const bool revoked = out && out->is_object() && (*out)["data"].is_object() && (*out)["data"]["revoked"] == true;
        if (out && !revoked) fail("sign-out of " + did(c) + " revoked nothing: " + out->dump());
      }
    }
    if (Error err = (*host)->stop()) fail("atproto host: " + err.message());
    for (const auto& t : as.issuedTokens()) secrets.add(t, "authorization server token");
    for (const auto& found : secrets.scan((*host)->output(), "the atproto host's output")) fail(found);
  }
  for (PhaseResult* r : {&sshsig, &atproto}) {
    for (const auto& s : r->tally.secrets()) secrets.add(s, "client token");
  }
  for (PhaseResult* r : {&sshsig, &atproto}) {
    std::string texts;
    for (const auto& t : r->tally.texts()) texts += t + "\n";
    for (const auto& found : secrets.scan(texts, "an error text of " + r->plugin)) fail(found);
  }

  std::printf("\n%-8s %8s %9s %8s %9s %9s  %-26s %7s  %-11s %-11s %6s %8s\n", "plugin", "units", "requests", "seconds",
              "units/s", "req/s", "RSS KiB start/warm/end", "growth", "fds s/w/e", "threads s/w/e", "errors",
              "refusals");
  for (PhaseResult* r : {&sshsig, &atproto}) {
    const double secs = std::max(r->seconds, 1e-9);
    std::printf("%-8s %8ld %9ld %8.1f %9.1f %9.1f  %8ld/%8ld/%8ld %6.2f%%  %3ld/%3ld/%3ld %3ld/%3ld/%3ld %6ld %8ld\n",
                r->plugin.c_str(), r->done, r->requests, r->seconds, static_cast<double>(r->done) / secs,
                static_cast<double>(r->requests) / secs, r->start.rssKiB, r->warm.rssKiB, r->end.rssKiB,
                growth(r->warm, r->end), r->start.fds, r->warm.fds, r->end.fds, r->start.threads, r->warm.threads,
                r->end.threads, r->tally.errors(), r->tally.refusals());
    std::printf("%-8s peak after warm-up: %s; the end sampled after 5 s idle\n", "", r->peak.text().c_str());
    for (const auto& e : r->tally.firstErrors()) std::printf("  %s error: %s\n", r->plugin.c_str(), e.c_str());
    if (r->done != r->planned) fail(r->plugin + ": " + std::to_string(r->done) + " of " + std::to_string(r->planned) + " done");
    if (r->tally.errors() != 0) fail(r->plugin + ": " + std::to_string(r->tally.errors()) + " unexpected errors");
    if (growth(r->warm, r->end) >= 5) fail(r->plugin + ": RSS grew by 5% or more after warm-up");
    // A little slack: gRPC may start or end a worker thread as load shifts.
    if (r->end.fds > r->warm.fds + 2) fail(r->plugin + ": open descriptors grew after warm-up");
    if (r->end.threads > r->warm.threads + 2) fail(r->plugin + ": threads grew after warm-up");
  }
  std::printf("atproto refreshes %d, stale refresh tokens sent %d, revocations %d\n", as.refreshes(),
              as.staleRefreshes(), as.revocations());
  if (as.staleRefreshes() != 0) fail("the atproto plugin sent spent refresh tokens");
  // A run shorter than a token's life (a small scale) has nothing to refresh.
  if (as.refreshes() == 0 && atproto.seconds > 2 * kAccessSeconds) fail("no proof refreshed its session");
  std::printf("searched the outputs for %zu secrets\n", secrets.size());
  for (const auto& p : problems) std::printf("FAIL %s\n", p.c_str());
  std::printf(problems.empty() ? "soak passed\n" : "soak failed\n");
  ctx.cancel();
  return problems.empty() ? 0 : 1;
}

}  // namespace
}  // namespace orvane::soak

int main(int argc, char** argv) { return orvane::soak::run(argc, argv); }
