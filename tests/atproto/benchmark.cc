// Requests through the development host's gRPC path to the plugin process,
// 1 and 8 concurrent clients, median latency (p50_us) and requests per
// second:
//   ConfigRead      read of config (one storage get, no lock)
//   ClientMetadata  read of client-metadata (one storage get, the public
//                   forms of two client keys)
//   GetPut          a request doing one storage get and one put: config
//                   writes of an unchanged field, the baseline of a request
//                   that rewrites one record (it takes the mount lock)
//   SessionMissing  read of a session that does not exist: one storage get,
//                   the baseline of the proof
//   SessionProof    a DPoP proof for a session with no refresh due; each
//                   client works on its own DID
// and, in-process, ES256Sign: one raw OpenSSL ES256 signature over a
// proof-sized message with a P-256 key, and ProofInProcess: the proof's
// own work (jti, ath digest, header, claims and signature) without storage
// or protocol.
//
// The sessions are planted in the host's storage file between two runs of
// the host, so the plugin needs no path of its own for them. At the end a
// summary gives the proof's own cost in signatures, by latency (the proof's
// less the storage get's) and by the plugin's CPU time per request (which a
// busy machine does not blur), and the gain of 8 clients over 1.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/base64.h"
#include "tests/support/as_json.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using testing::Json;

constexpr int kDIDs = 8;
constexpr char kPDS[] = "https://pds.bench.example";

Host* g_host = nullptr;

// Median latencies, rates and CPU time per request by benchmark name, for
// the summary.
std::mutex g_mu;
std::map<std::string, double> g_p50;
std::map<std::string, double> g_rate;
std::map<std::string, double> g_cpu;

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// CPU seconds the plugin process has used, all its threads summed
// (schedstat counts nanoseconds). Unlike latency it does not depend on how
// busy the rest of the machine is.
double pluginCPU() {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(g_host->process().pid()) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// CPU seconds of the calling thread.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs call per iteration. Thread 0's median, the run's rate and the CPU
// time per request that cpu counts are kept for the summary.
template <class Call>
void measure(benchmark::State& state, const std::string& name, Call call, double (*cpu)() = pluginCPU) {
  std::vector<double> micros;
  micros.reserve(100000);
  const double cpu0 = state.thread_index() == 0 ? cpu() : 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call(state.thread_index())) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double p50 = median(micros);
  state.counters["p50_us"] = benchmark::Counter(p50, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  // Every thread runs as many iterations; the last (longest) run stays.
  if (state.thread_index() != 0) return;
  const double requests = static_cast<double>(state.threads()) * static_cast<double>(state.iterations());
  const double cpuPerRequest = requests > 0 ? (cpu() - cpu0) * 1e6 / requests : 0;
  state.counters["cpu_us"] = cpuPerRequest;
  std::lock_guard<std::mutex> l(g_mu);
  std::string key = name + "/" + std::to_string(state.threads());
  g_p50[key] = p50;
  g_rate[key] = seconds > 0 ? requests / seconds : 0;
  g_cpu[key] = cpuPerRequest;
}

bool request(const char* op, const std::string& path, const std::string& data = "null") {
  auto ctx = g_host->mountContext("bench");
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation(op);
  args.mutable_request()->set_path(path);
  args.mutable_request()->set_data(data);
  pb::HandleRequestReply reply;
  return g_host->connection().backend().HandleRequest(ctx.get(), args, &reply).ok() && !reply.has_err() &&
         reply.response().data().find("\"error\"") == std::string::npos;
}

std::string did(int i) { return "did:plc:bench" + std::to_string(i); }

void BM_ConfigRead(benchmark::State& state) {
  measure(state, "ConfigRead", [](int) { return request("read", "config"); });
}
void BM_ClientMetadata(benchmark::State& state) {
  measure(state, "ClientMetadata", [](int) { return request("read", "client-metadata"); });
}
void BM_GetPut(benchmark::State& state) {
  measure(state, "GetPut", [](int) { return request("update", "config", R"({"client_name":"Orvane"})"); });
}
void BM_SessionMissing(benchmark::State& state) {
  measure(state, "SessionMissing", [](int) { return request("read", "session/did:plc:missing"); });
}
void BM_SessionProof(benchmark::State& state) {
  measure(state, "SessionProof", [](int thread) {
    return request("update", "session/" + did(thread % kDIDs) + "/proof",
                   std::string(R"({"htm":"GET","htu":")") + kPDS + R"(/xrpc/app.bsky.actor.getProfile"})");
  });
}

// One ES256 signature as a proof needs it: SHA-256 and ECDSA over the
// signing input of a DPoP proof.
void BM_ES256Sign(benchmark::State& state) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const std::string input(320, 'x');
  unsigned char sig[80];
  measure(state, "ES256Sign", [&](int) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }, threadCPU);
  EVP_PKEY_free(key);
}

void BM_ProofInProcess(benchmark::State& state) {
  auto key = atproto::newDPoPKey();
  const std::string htu = std::string(kPDS) + "/xrpc/app.bsky.actor.getProfile";
  const std::string token = "access-" + did(0);
  measure(state, "ProofInProcess", [&](int) {
    return key.ok() && atproto::dpopProof(*key, "GET", htu, "", token, 1767225600).ok();
  }, threadCPU);
}

BENCHMARK(BM_ConfigRead)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ClientMetadata)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetPut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionMissing)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SessionProof)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ES256Sign)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ProofInProcess)->Threads(1)->UseRealTime()->MinTime(1.0);

// A session record with no refresh due for years, signing with key.
Json sessionRecord(const std::string& did, const Json& key) {
  return {{"did", did},
          {"handle", ""},
          {"pds", kPDS},
          {"issuer", "https://auth.bench.example"},
          {"token_endpoint", "https://auth.bench.example/oauth/token"},
          {"revocation_endpoint", ""},
          {"scope", "atproto"},
          {"access_token", "access-" + did},
          {"refresh_token", "refresh-" + did},
          {"expires_at", "2099-01-01T00:00:00Z"},
          {"dpop_jwk", key},
          {"status", "active"},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Adds the sessions to the storage file; their DPoP key is the mount's
// first client key, which is a P-256 private JWK like any other.
bool plantSessions(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc["bench"].contains("config")) return false;
  // The file holds values as the host writes them: unpadded base64.
  auto cfg = base::DecodeBase64RawStd(doc["bench"]["config"].get<std::string>());
  if (!cfg.ok()) return false;
  Json key = Json::parse(*cfg)["keys"][0]["private_jwk"];
  for (int i = 0; i < kDIDs; ++i) {
    doc["bench"]["session/" + did(i)] = base::Base64RawStd(sessionRecord(did(i), key).dump());
  }
  std::ofstream out(path, std::ios::trunc);
  out << doc.dump();
  return static_cast<bool>(out);
}

base::Result<std::unique_ptr<Host>> startHost(const std::string& storagePath) {
  HostOptions options;
  options.pluginPath = ATPROTO_PLUGIN;
  options.rootToken = "bench";
  options.storagePath = storagePath;
  auto host = Host::start(base::Context::Background(), options);
  if (!host.ok()) return host.error();
  if (base::Error err = (*host)->mount("bench")) return err;
  return host;
}

int put(Host& host, const std::string& path, const std::string& body) {
  ApiRequest req;
  req.method = "PUT";
  req.path = "auth/bench/" + path;
  req.body = body;
  req.token = "bench";
  return host.handle(req).status;
}

void summary() {
  const double sign = g_p50["ES256Sign/1"];
  const double get = g_p50["SessionMissing/1"];
  const double proof = g_p50["SessionProof/1"];
  const double rate1 = g_rate["SessionProof/1"];
  const double rate8 = g_rate["SessionProof/8"];
  std::printf("\nES256 signature p50:         %8.1f us\n", sign);
  std::printf("storage get request p50:     %8.1f us\n", get);
  std::printf("session proof p50:           %8.1f us\n", proof);
  std::printf("proof's own cost:            %8.1f us = %.2f signatures (target <= 2)\n", proof - get,
              sign > 0 ? (proof - get) / sign : 0.0);
  const double signCPU = g_cpu["ES256Sign/1"];
  const double ownCPU = g_cpu["SessionProof/1"] - g_cpu["SessionMissing/1"];
  std::printf("plugin CPU per proof / get:  %8.1f us, %.1f us\n", g_cpu["SessionProof/1"], g_cpu["SessionMissing/1"]);
  std::printf("proof's own CPU:             %8.1f us = %.2f signatures (%.1f us of CPU each)\n", ownCPU,
              signCPU > 0 ? ownCPU / signCPU : 0.0, signCPU);
  const double inProcessCPU = g_cpu["ProofInProcess/1"];
  std::printf("proof in-process, CPU:       %8.1f us = %.2f signatures\n", inProcessCPU,
              signCPU > 0 ? inProcessCPU / signCPU : 0.0);
  std::printf("proofs/s 1 client, 8 DIDs:   %8.0f, %8.0f = %.2fx (target >= 2)\n", rate1, rate8,
              rate1 > 0 ? rate8 / rate1 : 0.0);
}

}  // namespace
}  // namespace orvane::pluginhost

int main(int argc, char** argv) {
  using namespace orvane::pluginhost;
  benchmark::Initialize(&argc, argv);
  orvane::testing::TempDir dir;
  const std::string storage = dir / "storage.json";

  // First run: configure the mount, which makes the client keys.
  {
    auto host = startHost(storage);
    if (!host.ok()) {
      std::fprintf(stderr, "cannot start the plugin: %s\n", host.error().message().c_str());
      return 1;
    }
    int status = put(**host, "config", R"({"client_id":"https://client.orvane.internal/client-metadata.json",)"
                                       R"("redirect_uris":"https://client.orvane.internal/callback"})");
    if (status != 200 || put(**host, "config/rotate-client-key", "") != 200) {
      std::fprintf(stderr, "cannot configure the mount (status %d)\n", status);
      return 1;
    }
    (void)(*host)->stop();
  }
  if (!plantSessions(storage)) {
    std::fprintf(stderr, "cannot plant the sessions in %s\n", storage.c_str());
    return 1;
  }
  auto host = startHost(storage);
  if (!host.ok()) {
    std::fprintf(stderr, "cannot restart the plugin: %s\n", host.error().message().c_str());
    return 1;
  }
  g_host = host->get();
  benchmark::RunSpecifiedBenchmarks();
  (void)(*host)->stop();
  benchmark::Shutdown();
  summary();
  return 0;
}
