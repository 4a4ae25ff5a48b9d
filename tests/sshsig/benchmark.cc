// Sign-ins through the development host's gRPC path to the plugin process:
//   SignIn    challenge + login pairs, 1 and 8 clients (one role each); the
//             login request's median latency is login_p50_us
//   GetPut    a request doing one storage get and one put, the baseline of
//             a request that rewrites one record
//   Ed25519   raw OpenSSL verification of one signature, and the whole SSHSIG
//             check (dearmour, decode, hash, verify) in-process
//   LoginInProcess  the login handler alone, in-process, on a storage in
//             memory: the plugin's work without the protocol
//   LoginOwnCost  a login beside its baseline, 1 client: "bench/sign-in"
//             takes the same body, reads and writes back the role's record
//             as the login does and answers a sign-in of the same shape, so
//             the difference is the login's own work (checks, decoding the
//             role, the signature); given as latency and as the CPU time the
//             plugin process spent (its threads' run time from the
//             scheduler, which waiting for a core does not inflate), and
//             over one raw Ed25519 verify timed in the same iterations.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_scan.h"
#include "tests/support/as_json.h"
#include "tests/support/mount.h"
#include "tests/support/sshsig_signer.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using testing::Json;

using sshsig::Signer;

constexpr int kMaxClients = 8;
Host* g_host = nullptr;

Signer* g_signer = nullptr;

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// One unauthenticated update through the gRPC path; the reply's data.
bool update(const std::string& path, const Json& body, pb::HandleRequestReply* reply) {
  auto ctx = g_host->mountContext("bench");
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation("update");
  args.mutable_request()->set_path(path);
  args.mutable_request()->set_data(body.dump());
  args.mutable_request()->set_unauthenticated(true);
  args.mutable_request()->mutable_connection()->set_remote_addr("127.0.0.1");
  return g_host->connection().backend().HandleRequest(ctx.get(), args, reply).ok() && !reply->has_err();
}

// CPU time the plugin process has run so far, in microseconds: the sum of
// its threads' run time from the scheduler's statistics (nanoseconds).
double pluginCpuMicros() {
  double nanos = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(g_host->process().pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double runNanos = 0;
    if (in >> runNanos) nanos += runNanos;
  }
  return nanos / 1000;
}

// The plugin's CPU time for one request: read after the reply and a short
// pause, so that the plugin has finished sending and gone back to waiting
// and its run time is booked.
template <class F>
double pluginCpuOf(F&& request) {
  const double before = pluginCpuMicros();
  request();
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  return pluginCpuMicros() - before;
}

// One raw OpenSSL Ed25519 verification, as a verifier without a cache does
// it: key from its bytes, then verify.
bool verifyRawOnce(const unsigned char* pub, const std::string& sig, const std::string& data) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
  int ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok == 1;
}

std::string roleName(int client) { return "bench-" + std::to_string(client); }

// A fresh challenge for role, signed: the body of a login request.
std::optional<Json> signedLogin(const std::string& role) {
  pb::HandleRequestReply issued;
  if (!update("challenge", {{"role", role}}, &issued)) return std::nullopt;
  const std::string challenge = Json::parse(issued.response().data())["challenge"];
  return Json{{"role", role}, {"challenge", challenge}, {"signature", g_signer->sign(challenge)}};
}

void BM_SignIn(benchmark::State& state) {
  const std::string role = roleName(state.thread_index());
  std::vector<double> logins;
  logins.reserve(100000);
  for (auto _ : state) {
    auto body = signedLogin(role);
    if (!body) {
      state.SkipWithError("challenge failed");
      break;
    }
    pb::HandleRequestReply reply;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = update("login", *body, &reply) && reply.response().has_auth();
    logins.push_back(since(t0));
    if (!ok) {
      state.SkipWithError("login failed");
      break;
    }
  }
  state.counters["login_p50_us"] = benchmark::Counter(median(logins), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// In each iteration, in turn: a login; the sign-in baseline with the same
// body (the same storage traffic and a sign-in answer of the same shape,
// without the login's own work); a get+put; and one raw Ed25519 verify in
// this process. All see the same load. The login's own cost is the login
// minus the baseline, as latency and as the plugin's CPU time;
// own_per_verify is its median over the verify's.
void BM_LoginOwnCost(benchmark::State& state) {
  const std::string role = roleName(0);
  const std::string data = Signer::signedData("a-challenge-of-43-characters-xxxxxxxxxxxxxx");
  const std::string sig = g_signer->rawSign(data);
  const auto* pub = reinterpret_cast<const unsigned char*>(g_signer->pubBytes().data());
  std::vector<double> logins, bases, getPuts, verifies, own, loginCpu, baseCpu, ownCpu;
  for (auto _ : state) {
    auto body = signedLogin(role);
    if (!body) {
      state.SkipWithError("challenge failed");
      break;
    }
    pb::HandleRequestReply reply, base, plain;
    bool ok = true;
    std::chrono::steady_clock::time_point t0;
    loginCpu.push_back(pluginCpuOf([&] {
      t0 = std::chrono::steady_clock::now();
      ok = update("login", *body, &reply) && reply.response().has_auth();
      logins.push_back(since(t0));
    }));
    baseCpu.push_back(pluginCpuOf([&] {
      t0 = std::chrono::steady_clock::now();
      ok = ok && update("bench/sign-in", *body, &base) && base.response().has_auth();
      bases.push_back(since(t0));
    }));
    t0 = std::chrono::steady_clock::now();
    ok = ok && update("bench/get-put", Json::object(), &plain);
    getPuts.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    ok = ok && verifyRawOnce(pub, sig, data);
    verifies.push_back(since(t0));
    if (!ok) {
      state.SkipWithError("login, baseline, get-put or verify failed");
      break;
    }
    own.push_back(logins.back() - bases.back());
    ownCpu.push_back(loginCpu.back() - baseCpu.back());
  }
  const double verify = median(verifies);
  state.counters["login_p50_us"] = median(logins);
  state.counters["base_p50_us"] = median(bases);
  state.counters["getput_p50_us"] = median(getPuts);
  state.counters["verify_p50_us"] = verify;
  state.counters["own_p50_us"] = median(own);
  state.counters["own_cpu_p50_us"] = median(ownCpu);
  state.counters["own_per_verify"] = verify > 0 ? median(own) / verify : 0;
  state.counters["own_cpu_per_verify"] = verify > 0 ? median(ownCpu) / verify : 0;
}

void BM_GetPut(benchmark::State& state) {
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    pb::HandleRequestReply reply;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = update("bench/get-put", Json::object(), &reply);
    micros.push_back(since(t0));
    if (!ok) {
      state.SkipWithError("get-put failed");
      break;
    }
  }
  state.counters["p50_us"] = benchmark::Counter(median(micros), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

void BM_Ed25519VerifyRaw(benchmark::State& state) {
  const std::string data = Signer::signedData("a-challenge-of-43-characters-xxxxxxxxxxxxxx");
  const std::string sig = g_signer->rawSign(data);
  const auto* pub = reinterpret_cast<const unsigned char*>(g_signer->pubBytes().data());
  for (auto _ : state) {
    if (!verifyRawOnce(pub, sig, data)) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}

void BM_VerifySSHSig(benchmark::State& state) {
  const std::string message = "a-challenge-of-43-characters-xxxxxxxxxxxxxx";
  const std::string armoured = g_signer->sign(message);
  for (auto _ : state) {
    if (!sshsig::verifySSHSig(armoured, sshsig::kNamespace, message).ok()) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}

void BM_LoginInProcess(benchmark::State& state) {
  plugin::testing::Mount<sshsig::Backend> mount;
  auto call = [&](plugin::Operation op, const std::string& path, const Json& body) {
    return mount.call(op, path, body);
  };
  const std::string secret = "in-process-secret";
  (void)call(plugin::Operation::Create, "role/r", {{"bind_secret_hash", base::SHA256Hex(secret)}});
  (void)call(plugin::Operation::Update, "bind",
             {{"role", "r"}, {"bind_secret", secret}, {"host_key", g_signer->authorizedKey()},
              {"signature", g_signer->sign(secret)}});
  for (auto _ : state) {
    state.PauseTiming();
    auto issued = call(plugin::Operation::Update, "challenge", {{"role", "r"}});
    const std::string challenge = issued.ok() ? issued->data.StringMember("challenge") : "";
    const Json body = {{"role", "r"}, {"challenge", challenge}, {"signature", g_signer->sign(challenge)}};
    state.ResumeTiming();
    auto r = call(plugin::Operation::Update, "login", body);
    if (!r.ok() || !r->auth) {
      state.SkipWithError("login failed");
      break;
    }
  }
}

BENCHMARK(BM_SignIn)->Threads(1)->Threads(kMaxClients)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetPut)->Threads(1)->Threads(kMaxClients)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LoginOwnCost)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Ed25519VerifyRaw)->MinTime(1.0);
BENCHMARK(BM_VerifySSHSig)->MinTime(1.0);
BENCHMARK(BM_LoginInProcess)->MinTime(1.0);

// Creates and binds one role per client through the host's HTTP-shaped API.
bool bindRoles() {
  for (int i = 0; i < kMaxClients; ++i) {
    const std::string secret = "bench-secret-" + std::to_string(i);
    ApiRequest create;
    create.method = "PUT";
    create.path = "auth/bench/role/" + roleName(i);
    create.token = "bench";
    create.body = Json{{"bind_secret_hash", base::SHA256Hex(secret)},
                       {"challenge_ttl", 600}}
                      .dump();
    if (g_host->handle(create).status != 204) return false;
    ApiRequest bind;
    bind.method = "PUT";
    bind.path = "auth/bench/bind";
    bind.body = Json{{"role", roleName(i)},
                     {"bind_secret", secret},
                     {"host_key", g_signer->authorizedKey()},
                     {"signature", g_signer->sign(secret)}}
                    .dump();
    if (g_host->handle(bind).status != 200) return false;
  }
  return true;
}

}  // namespace
}  // namespace orvane::pluginhost

int main(int argc, char** argv) {
  using namespace orvane::pluginhost;
  benchmark::Initialize(&argc, argv);
  HostOptions options;
  options.pluginPath = SSHSIG_TEST_PLUGIN;
  options.rootToken = "bench";
  auto host = Host::start(orvane::base::Context::Background(), options);
  if (!host.ok() || (*host)->mount("bench")) {
    std::fprintf(stderr, "cannot start the plugin: %s\n",
                 host.ok() ? "mount failed" : host.error().message().c_str());
    return 1;
  }
  g_host = host->get();
  Signer signer;
  g_signer = &signer;
  if (!bindRoles()) {
    std::fprintf(stderr, "cannot create and bind the roles\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  (void)(*host)->stop();
  benchmark::Shutdown();
  return 0;
}
