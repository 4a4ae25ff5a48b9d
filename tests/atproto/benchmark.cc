// Requests through the development host's gRPC path to the plugin process,
// 1 and 8 concurrent clients, median latency (p50_us) and requests per
// second:
//   ConfigRead      read of config (one storage get, no lock)
//   ClientMetadata  read of client-metadata (one storage get, the public
//                   forms of two client keys)
//   GetPut          a request doing one storage get and one put: config
//                   writes of an unchanged field, the baseline of a request
//                   that rewrites one record (it takes the mount lock)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

Host* g_host = nullptr;

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class Call>
void Measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = benchmark::Counter(Median(micros), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

bool Request(const char* op, const char* path, const char* data = "null") {
  auto ctx = g_host->mountContext("bench");
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation(op);
  args.mutable_request()->set_path(path);
  args.mutable_request()->set_data(data);
  pb::HandleRequestReply reply;
  return g_host->connection().backend().HandleRequest(ctx.get(), args, &reply).ok() && !reply.has_err() &&
         reply.response().data().find("\"error\"") == std::string::npos;
}

void BM_ConfigRead(benchmark::State& state) {
  Measure(state, [] { return Request("read", "config"); });
}
void BM_ClientMetadata(benchmark::State& state) {
  Measure(state, [] { return Request("read", "client-metadata"); });
}
void BM_GetPut(benchmark::State& state) {
  Measure(state, [] { return Request("update", "config", R"({"client_name":"Orvane"})"); });
}

BENCHMARK(BM_ConfigRead)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ClientMetadata)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GetPut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace orvane::pluginhost

int main(int argc, char** argv) {
  using namespace orvane::pluginhost;
  benchmark::Initialize(&argc, argv);
  HostOptions options;
  options.pluginPath = ATPROTO_PLUGIN;
  options.rootToken = "bench";
  auto host = Host::Start(orvane::base::Context::Background(), options);
  if (!host.ok() || (*host)->mount("bench")) {
    std::fprintf(stderr, "cannot start the plugin: %s\n", host.ok() ? "mount failed" : host.error().message().c_str());
    return 1;
  }
  g_host = host->get();
  auto put = [&](const std::string& path, const std::string& body) {
    ApiRequest req;
    req.method = "PUT";
    req.path = "auth/bench/" + path;
    req.body = body;
    req.token = "bench";
    return (*host)->handle(req).status;
  };
  int status = put("config", R"({"client_id":"https://client.orvane.internal/client-metadata.json",)"
                             R"("redirect_uris":"https://client.orvane.internal/callback"})");
  if (status != 200 || put("config/rotate-client-key", "") != 200) {
    std::fprintf(stderr, "cannot configure the mount (status %d)\n", status);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  (void)(*host)->stop();
  benchmark::Shutdown();
  return 0;
}
