// Round trips through the host's gRPC path to the example plugin:
//   (a) a request that touches no storage,
//   (b) a bare storage call to a brokered storage server,
//   (c) a request doing one storage get and one put,
// each with 1 and 8 concurrent clients, and the three in turn in one loop.
// Reports the median latency (p50_us) and requests per second, then the idle plugin's private memory with two
// mounts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

Host* g_host = nullptr;
std::unique_ptr<Store> g_store;
std::unique_ptr<BrokeredServer> g_storageServer;
std::unique_ptr<pb::Storage::Stub> g_storage;

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class Call>
void measure(benchmark::State& state, Call call) {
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
  state.counters["p50_us"] = benchmark::Counter(median(micros), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

bool request(const char* op, const char* path) {
  auto ctx = g_host->mountContext("bench");
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation(op);
  args.mutable_request()->set_path(path);
  args.mutable_request()->set_data("null");
  pb::HandleRequestReply reply;
  return g_host->connection().backend().HandleRequest(ctx.get(), args, &reply).ok() && !reply.has_err();
}

void BM_A_EmptyRequest(benchmark::State& state) {
  measure(state, [] { return request("read", "noop"); });
}

void BM_B_StorageCall(benchmark::State& state) {
  measure(state, [] {
    grpc::ClientContext ctx;
    pb::StorageGetArgs args;
    args.set_key("counter");
    pb::StorageGetReply reply;
    return g_storage->Get(&ctx, args, &reply).ok();
  });
}

void BM_C_GetAndPut(benchmark::State& state) {
  measure(state, [] { return request("update", "touch"); });
}

// (a), (b) and (c) in turn within each iteration, so that all three see the
// same load: on a shared machine separate runs drift apart by more than the
// framework's own share. ratio_p50 is the median of c / (a + 2b).
void BM_Interleaved(benchmark::State& state) {
  std::vector<double> a, b, c, ratios;
  auto timed = [](auto call, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = call();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  for (auto _ : state) {
    bool ok = timed([] { return request("read", "noop"); }, a) &&
              timed([] {
                grpc::ClientContext ctx;
                pb::StorageGetArgs args;
                args.set_key("counter");
                pb::StorageGetReply reply;
                return g_storage->Get(&ctx, args, &reply).ok();
              }, b) &&
              timed([] { return request("update", "touch"); }, c);
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
    ratios.push_back(c.back() / (a.back() + 2 * b.back()));
  }
  state.counters["a_p50_us"] = median(a);
  state.counters["b_p50_us"] = median(b);
  state.counters["c_p50_us"] = median(c);
  state.counters["ratio_p50"] = median(ratios);
}

BENCHMARK(BM_A_EmptyRequest)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_B_StorageCall)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_C_GetAndPut)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Interleaved)->UseRealTime()->MinTime(3.0);

std::string memoryLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0 || line.rfind("Anonymous:", 0) == 0 ||
        line.rfind("Private_Dirty:", 0) == 0 || line.rfind("Private_Clean:", 0) == 0) {
      out += "  " + line + "\n";
    }
  }
  return out;
}

}  // namespace
}  // namespace orvane::pluginhost

int main(int argc, char** argv) {
  using namespace orvane::pluginhost;
  benchmark::Initialize(&argc, argv);
  HostOptions options;
  options.pluginPath = EXAMPLE_PLUGIN;
  options.rootToken = "bench";
  auto host = Host::start(orvane::base::Context::Background(), options);
  if (!host.ok() || (*host)->mount("bench") || (*host)->mount("idle")) {
    std::fprintf(stderr, "cannot start the plugin: %s\n", host.ok() ? "mount failed" : host.error().message().c_str());
    return 1;
  }
  g_host = host->get();

  // Memory of the idle plugin process with two mounts, before any load.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string idle = memoryLine((*host)->process().pid());

  // A brokered storage server of the same kind as the plugin's, dialled
  // directly with mTLS, for the bare storage round trip.
  auto client = orvane::plugin::server::GenerateIdentity(orvane::plugin::server::IdentityStyle::Plugin);
  auto store = Store::Open("");
  if (!store.ok()) return 1;
  g_store = std::move(*store);
  auto server = BrokeredServer::Start(g_store.get(), "bench", MountSettings{}, (*host)->identity(),
                                      client->certPem);
  if (!server.ok()) return 1;
  g_storageServer = std::move(*server);
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = (*host)->identity().certPem;
  tls.pem_private_key = client->keyPem;
  tls.pem_cert_chain = client->certPem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  g_storage = pb::Storage::NewStub(
      grpc::CreateCustomChannel("unix:" + g_storageServer->socketPath(), grpc::SslCredentials(tls), args));

  benchmark::RunSpecifiedBenchmarks();
  std::printf("idle plugin process (pid %d) with two mounts:\n%s", (*host)->process().pid(), idle.c_str());
  g_storage.reset();
  g_storageServer.reset();
  (void)(*host)->stop();
  benchmark::Shutdown();
  return 0;
}
