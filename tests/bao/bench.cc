// The sshsig sign-in (challenge + login) and a role read through a real
// OpenBao's HTTP API, beside the same through the development host, at 1
// and 8 clients: requests per second and median latency, the two hosts in
// alternating rounds so that a noisy machine weighs on both alike. A
// command, not a test:
//   cmake --build build/default --target bao_bench
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/net/http_client.h"
#include "tests/bao/bao_server.h"
#include "tests/support/sshsig_signer.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sets up two servers with the same plugin under the same mount path, so one client class can
// drive both with identical requests. Setup binds a set of guests on each; after that, worker
// threads repeat one operation on their own client and guest until a shared flag stops them. Each
// run is reduced to a rate and a median, and the runs to medians per host. Plugin registration,
// mounting and binding must come before the first measurement, because any failed request ends the
// program.
const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

// One HTTP API (OpenBao's or the development host's) at an address.
class Api {
 public:
  Api(std::string address, std::string rootToken)
      : address_(std::move(address)), root_(std::move(rootToken)),
        client_(options()) {}
  static net::ClientOptions options() {
    net::ClientOptions o;
    o.reuseConnections = true;
    o.timeout = std::chrono::seconds(30);
    return o;
  }
  // The answer's JSON; exits the program on a transport failure or an
  // error status, which would make every figure meaningless.
  Json call(const std::string& method, const std::string& path, const Json& body, bool withRoot) const {
    net::HTTPRequest req;
    req.method = method;
    // The result is dereferenced unchecked, so address_ must carry a scheme and form a valid URL
    // with the path.
    req.url = *net::parseURL(address_ + "/v1/" + path);
    // A null body sends neither content nor a content type; the role read passes nullptr for this.
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (withRoot) req.headers.emplace_back("X-Vault-Token", root_);
    auto got = client_.send(ctx(), req);
    // The status is read only once got is ok. Redirects count as failures too, since anything from
    // 300 up ends the program.
    if (!got.ok() || got->status >= 300) {
      std::fprintf(stderr, "%s %s: %s\n", method.c_str(), path.c_str(),
                   got.ok() ? got->body.c_str() : got.error().message().c_str());
      std::exit(1);
    }
    // An answer without a body gives a null value, because parsing empty text would throw.
    return got->body.empty() ? Json() : Json::parse(got->body);
  }

 private:
  std::string address_, root_;
  net::HTTPClient client_;
};

struct Guest {
  std::string role;
  sshsig::Signer key;
};

// Creates and binds one role per guest at auth/sshsig.
void bindGuests(const Api& api, const std::vector<std::shared_ptr<Guest>>& guests) {
  for (const auto& guest : guests) {
    const Guest& g = *guest;
    std::string secret = "bench-secret-" + g.role;
    // The role must exist with the secret's hash before the bind, which sends the secret itself.
    // Only this first call uses the root token; the bind rests on the secret and a signature over
    // it.
    api.call("PUT", "auth/sshsig/role/" + g.role, {{"bind_secret_hash", base::SHA256Hex(secret)}}, true);
    api.call("PUT", "auth/sshsig/bind",
             {{"role", g.role}, {"bind_secret", secret}, {"host_key", g.key.authorizedKey()},
              {"signature", g.key.sign(secret)}},
             false);
  }
}

// Two requests make one sign-in: the login must sign the challenge just received, so they cannot
// be reordered. The signing time is part of the measured latency.
void signIn(const Api& api, const Guest& g) {
  Json c = api.call("PUT", "auth/sshsig/challenge", {{"role", g.role}}, false);
  std::string challenge = c["data"]["challenge"];
  api.call("PUT", "auth/sshsig/login",
           {{"role", g.role}, {"challenge", challenge}, {"signature", g.key.sign(challenge)}}, false);
}

struct Figures {
  double perSecond = 0;
  double medianMs = 0;
};

// clients threads, each with its own connection and guest, for the time.
template <class Op>
Figures measure(const std::string& address, const std::string& token, int clients,
                std::chrono::milliseconds time, const Op& op) {
  // Each thread appends only to its own inner vector, and the outer one is never resized, so no
  // lock is needed until the join.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop changes it; the references stay valid because the
    // threads are joined before the function returns.
    threads.emplace_back([&, i] {
      Api api(address, token);
      while (!stop.load()) {
        auto t0 = Clock::now();
        op(api, i);
        latencies[static_cast<size_t>(i)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(time);
  // The flag is read only between operations, so one under way still finishes and is counted. The
  // elapsed time is therefore taken after the join: with 1500 ms and a last operation ending 20 ms
  // late, the divisor is about 1.52 s.
  stop = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The rate counts calls of op, so a sign-in counts once. With an even count the upper middle
  // value is taken: of 4 latencies, index 2, the third smallest.
  return {static_cast<double>(all.size()) / seconds, all.empty() ? 0 : all[all.size() / 2]};
}

// Sorts its own copy, so the caller's values keep their round order. Three rounds give index 1,
// the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SSHSIG_PLUGIN PLUGIN_HOST\n", argv[0]);
    return 2;
  }
  const std::string plugin = argv[1], devHost = argv[2];
  const int rounds = 3;
  const auto time = std::chrono::milliseconds(1500);
  // Declared before the server, so it is destroyed after it and the work directory outlasts the
  // server object.
  testing::TempDir dir;
  ::signal(SIGPIPE, SIG_IGN);

  auto server = Server::startDev(ctx(), {.workDir = dir.path()});
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  Server& bao = **server;
  if (base::Error e = bao.registerAuthPlugin(ctx(), plugin)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  // The path must match the auth/sshsig prefix of the requests and the development host's --mount.
  if (!bao.cli(ctx(), {"auth", "enable", "-path=sshsig", "sshsig-auth-plugin"}).ok()) return 1;

  const std::string devToken = "bench-root-token";
  const std::string devAddress = "127.0.0.1:" + std::to_string(freePort());
  auto host = base::Process::Start(ctx(), devHost,
                                   {"--plugin", plugin, "--mount", "sshsig", "--listen", devAddress,
                                    "--root-token", devToken},
                                   {.stdoutMode = base::Stream::Null, .stderrMode = base::Stream::Null, .env = {}});
  if (!host.ok()) return 1;
  // Gives the host time to start listening, since a refused connection in bindGuests would end the
  // program.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  struct Target {
    std::string name, address, token;
    std::vector<std::shared_ptr<Guest>> guests = {};
  };
  std::vector<Target> targets = {{"openbao", bao.address(), bao.rootToken()},
                                 {"devhost", "http://" + devAddress, devToken}};
  for (Target& t : targets) {
    // Thread i uses guests[i], so there must be at least as many guests as the largest client
    // count below, 8.
    for (int i = 0; i < 8; ++i) {
      t.guests.push_back(std::make_shared<Guest>());
      t.guests.back()->role = "guest-" + std::to_string(i);
    }
    bindGuests(Api(t.address, t.token), t.guests);
  }

  std::printf("%-10s %-8s %7s %12s %10s\n", "op", "host", "clients", "requests/s", "median ms");
  for (const char* op : {"sign-in", "role-read"}) {
    for (int clients : {1, 8}) {
      // Fresh for each operation and client count, so each median covers just the three rounds of
      // one table row.
      std::map<std::string, std::vector<double>> rate, latency;
      for (int r = 0; r < rounds; ++r) {
        for (Target& t : targets) {
          Figures f = std::string(op) == "sign-in"
                          ? measure(t.address, t.token, clients, time,
                                    [&](const Api& api, int i) { signIn(api, *t.guests[static_cast<size_t>(i)]); })
                          : measure(t.address, t.token, clients, time, [&](const Api& api, int i) {
                              api.call("GET", "auth/sshsig/role/" + t.guests[static_cast<size_t>(i)]->role,
                                       nullptr, true);
                            });
          rate[t.name].push_back(f.perSecond);
          latency[t.name].push_back(f.medianMs);
        }
      }
      for (Target& t : targets) {
        std::printf("%-10s %-8s %7d %12.0f %10.2f\n", op, t.name.c_str(), clients, median(rate[t.name]),
                    median(latency[t.name]));
      }
      // Above 1 means OpenBao completed more operations per second: 500 against 1000 prints 0.50x.
      std::printf("%-10s %-8s %7d %11.2fx\n", op, "ratio", clients,
                  median(rate["openbao"]) / median(rate["devhost"]));
    }
  }
  (*host)->signal(SIGTERM);
  (void)(*host)->wait();
  return 0;
}

}  // namespace
}  // namespace orvane::bao

int main(int argc, char** argv) { return orvane::bao::run(argc, argv); }
