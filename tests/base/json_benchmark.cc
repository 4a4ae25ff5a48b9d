// The JSON layer on the programs' own documents, each beside a yardstick
// that does the comparable work with nlohmann's parser and writer on the
// same bytes, so that a run gives ratios that do not depend on the machine:
//   ConfigLoad   the node agent's join configuration (examples/join.json):
//                parse and decode; yardstick: parse
//   SessionRecord  a stored AT Protocol session: decode and encode again;
//                yardstick: parse and dump
//   RoleRecord   a stored sshsig role with two challenges: decode and
//                encode again; yardstick: parse and dump
// At the end a summary prints each ratio (ours / yardstick, lower is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/sshsig-auth-plugin/role.h"
#include "internal/nodeagent/config.h"

namespace {

std::string readExample() {
  std::ifstream in(ORVANE_EXAMPLES_DIR "/join.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kConfig = readExample();

const std::string kSession =
    R"({"did":"did:plc:ewvi7nxzyoun6zhxrhs64oiz","handle":"alice.example","pds":"https://pds.example",)"
    R"("issuer":"https://auth.example","token_endpoint":"https://auth.example/oauth/token",)"
    R"("revocation_endpoint":"https://auth.example/oauth/revoke","scope":"atproto transition:generic",)"
    R"("access_token":"eyJ0eXAiOiJhdCtqd3QiLCJhbGciOiJFUzI1NksifQ.eyJzY29wZSI6ImF0cHJvdG8iLCJzdWIiOiJkaWQ6cGxjOmV3dmk3bnh6eW91bjZ6aHhyaHM2NG9peiJ9.c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmU",)"
    R"("refresh_token":"ref-7c3f4b2a9e1d4c6b8a0f2e4d6c8b0a2e","expires_at":"2025-03-01T11:00:00.123456789Z",)"
    R"("dpop_jwk":{"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"},)"
    R"("status":"active","client_key_kid":"NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs",)"
    R"("created_at":"2025-03-01T10:00:00.1Z","updated_at":"2025-03-01T10:30:00Z"})";

const std::string kRole =
    R"({"token_bound_cidrs":["10.0.0.0/8"],"token_explicit_max_ttl":0,"token_max_ttl":3600000000000,)"
    R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,"token_policies":["node"],)"
    R"("token_type":0,"token_ttl":1800000000000,"token_strictly_bind_ip":false,"alias_name":"web",)"
    R"("challenge_ttl":60000000000,"host_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop",)"
    R"("bound_at":"2025-01-02T03:04:05.123456789Z","challenges":{"WmF0Y2hhbGxlbmdlLW9uZS1vbmUtb25lLW9uZQ":)"
    R"("2099-01-01T00:00:00.5Z","WmF0Y2hhbGxlbmdlLXR3by10d28tdHdvLXR3bw":"2099-01-01T00:01:00Z"}})";

void BM_ConfigLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto c = orvane::nodeagent::DecodeConfig(kConfig);
    if (!c.ok()) state.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
void BM_ConfigLoad_Yardstick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kConfig));
}

void BM_SessionRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto s = orvane::atproto::decodeSession(kSession);
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(orvane::atproto::encodeSession(*s));
  }
}
void BM_SessionRecord_Yardstick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(kSession).dump());
}

void BM_RoleRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto r = orvane::sshsig::decodeRole(kRole);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(orvane::sshsig::encodeRole(*r));
  }
}
void BM_RoleRecord_Yardstick(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(kRole).dump());
}

BENCHMARK(BM_ConfigLoad)->MinTime(1.0);
BENCHMARK(BM_ConfigLoad_Yardstick)->MinTime(1.0);
BENCHMARK(BM_SessionRecord)->MinTime(1.0);
BENCHMARK(BM_SessionRecord_Yardstick)->MinTime(1.0);
BENCHMARK(BM_RoleRecord)->MinTime(1.0);
BENCHMARK(BM_RoleRecord_Yardstick)->MinTime(1.0);

// Collects each run's CPU time per iteration for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nours / yardstick (CPU time per operation; lower is faster):\n");
    for (const char* name : {"BM_ConfigLoad", "BM_SessionRecord", "BM_RoleRecord"}) {
      const double ours = ns_[std::string(name) + "/min_time:1.000"];
      const double yard = ns_[std::string(name) + "_Yardstick/min_time:1.000"];
      if (yard > 0) std::printf("  %-18s %.2f\n", name + 3, ours / yard);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
