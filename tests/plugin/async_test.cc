// The serving machinery on its own: a real gRPC server on a unix socket
// whose health Check is served through UnaryMethod, with handlers chosen by
// the service name asked for. No plugin protocol is involved.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "health.grpc.pb.h"
#include "internal/base/context.h"
#include "internal/plugin/server/async/blocking_call.h"
#include "internal/plugin/server/async/event_loop.h"
#include "internal/plugin/server/async/fiber.h"
#include "internal/plugin/server/async/unary_method.h"
#include "internal/plugin/server/async/worker_pool.h"
#include "tests/support/temp_dir.h"

namespace orvane::plugin::server::async {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

// A count that tests can wait on.
class Counter {
 public:
  void add() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  int get() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }
  // Whether the count reached want within a bounded wait.
  bool awaitAtLeast(int want) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// What the handlers saw, per kind.
struct Seen {
  std::mutex mu;
  std::vector<std::string> runs;  // "<service>:loop|fiber|pool"
  std::vector<grpc::StatusCode> relayed;
  Counter held, holdEnded, relayEnded;
};

// Service names select the handler:
//   "loop", "fiber", "pool"  answer SERVING where they are placed;
//   "fiber-asks-pool"        on the loop says it must block, then answers on
//                            the pool;
//   "hold"                   (pool) waits until its call is over;
//   "lane", "lane-hold"      the same as "pool" and "hold", in one lane;
//   "fiber-relay", "pool-relay"  call "hold" on the same server through
//                            BlockingCall with their own call's context.
class Server {
 public:
  explicit Server(Lanes::Limits lanes = WorkerPool::laneLimitsFor(64)) {
    address_ = "unix:" + dir_ / "s";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    loop_ = std::make_unique<EventLoop>(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    pool_ = std::make_unique<WorkerPool>(64, lanes);
    methods_.push_back(ServeUnary(
        loop_.get(), pool_.get(), &service_, &Health::AsyncService::RequestCheck,
        [this](const CallInfo& c, const HealthCheckRequest& req, HealthCheckResponse* rep) {
          return handle(c, req, rep);
        },
        [](const grpc::ServerContext&, const HealthCheckRequest& req) {
          const std::string& s = req.service();
          if (s == "loop") return Where(Placement::Loop);
          if (s.rfind("fiber", 0) == 0) return Where(Placement::Fiber);
          if (s.rfind("lane", 0) == 0) return Where(Placement::Pool, "the lane");
          return Where(Placement::Pool);
        }));
    // The stub before the loop starts: handlers read it on the loop and pool
    // threads, and only the thread start orders this write before them (the
    // path through gRPC's own threads is invisible to TSan).
    stub_ = Health::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
    loop_->start();
  }
  ~Server() { stop(); }

  // The order the plugin process ends serving in: the server (its calls
  // end), the handlers still running, the loop, then the methods.
  void stop() {
    if (!server_) return;
    server_->Shutdown(std::chrono::system_clock::now() + 200ms);
    pool_->stop();
    loop_->stop();
    methods_.clear();
    server_.reset();
  }

  grpc::Status check(const std::string& service, HealthCheckResponse* rep,
                     grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    if (ctx == nullptr) ctx = &own;
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    HealthCheckRequest req;
    req.set_service(service);
    return stub_->Check(ctx, req, rep);
  }

  // BlockingCall to this server's "hold" from the calling thread.
  grpc::Status holdFrom(const base::Context& ctx) {
    HealthCheckRequest req;
    req.set_service("hold");
    HealthCheckResponse rep;
    return BlockingCall(
        loop_.get(), ctx,
        [&](grpc::ClientContext* c, grpc::CompletionQueue* q) {
          return stub_->PrepareAsyncCheck(c, req, q);
        },
        &rep);
  }

  EventLoop* loop() { return loop_.get(); }
  Seen seen;

 private:
  std::optional<grpc::Status> handle(const CallInfo& c, const HealthCheckRequest& req,
                                     HealthCheckResponse* rep) {
    const std::string& s = req.service();
    {
      std::lock_guard<std::mutex> lock(seen.mu);
      seen.runs.push_back(s + ":" + (c.mayBlock ? "pool" : Fiber::current() ? "fiber" : "loop"));
    }
    if (s == "fiber-asks-pool" && !c.mayBlock) {
      rep->set_status(HealthCheckResponse::NOT_SERVING);  // must not reach the caller
      return std::nullopt;
    }
    if (s == "hold" || s == "lane-hold") {
      seen.held.add();
      c.ctx.wait();
      seen.holdEnded.add();
      return grpc::Status::OK;
    }
    if (s == "fiber-relay" || s == "pool-relay") {
      grpc::Status st = holdFrom(c.ctx);
      {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.relayed.push_back(st.error_code());
      }
      seen.relayEnded.add();
      return st;
    }
    if (s == "fiber-asks-pool") return grpc::Status::OK;
    rep->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }

  testing::TempDir dir_;
  std::string address_;
  Health::AsyncService service_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<std::unique_ptr<Served>> methods_;
  std::unique_ptr<Health::Stub> stub_;
};

// Each placement runs its handler where it says, and every call that
// arrives arms the next: the second and third calls are answered too.
TEST(UnaryMethodTest, RunsWherePlacedAndArmsTheNextCall) {
  struct Case {
    const char* service;
    std::vector<std::string> runs;  // per call
    HealthCheckResponse::ServingStatus answer;
  };
  const Case cases[] = {
      {"loop", {"loop:loop"}, HealthCheckResponse::SERVING},
      {"fiber", {"fiber:fiber"}, HealthCheckResponse::SERVING},
      {"pool", {"pool:pool"}, HealthCheckResponse::SERVING},
      // Run again from the start on the pool, with what the first run wrote
      // into the reply thrown away.
      {"fiber-asks-pool", {"fiber-asks-pool:fiber", "fiber-asks-pool:pool"},
       HealthCheckResponse::UNKNOWN},
  };
  Server server;
  for (const Case& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.service) + " call " + std::to_string(round));
      {
        std::lock_guard<std::mutex> lock(server.seen.mu);
        server.seen.runs.clear();
      }
      HealthCheckResponse rep;
      grpc::Status st = server.check(c.service, &rep);
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(rep.status(), c.answer);
      std::lock_guard<std::mutex> lock(server.seen.mu);
      EXPECT_EQ(server.seen.runs, c.runs);
    }
  }
}

// A call whose lane has no room is answered at once, without its handler,
// with the method's busy answer; calls outside the lane are served
// meanwhile, and once the lane's call is over the lane takes calls again.
TEST(UnaryMethodTest, ACallWhoseLaneHasNoRoomIsAnsweredBusy) {
  Server server({.running = 1, .runningPerLane = 1, .waitingPerLane = 0});
  grpc::ClientContext holding;
  grpc::StatusCode held = grpc::StatusCode::OK;
  std::thread holder([&] {
    HealthCheckResponse rep;
    held = server.check("lane-hold", &rep, &holding).error_code();
  });
  ASSERT_TRUE(server.seen.held.awaitAtLeast(1));

  HealthCheckResponse rep;
  EXPECT_EQ(server.check("lane-hold", &rep).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(server.check("pool", &rep).ok());
  {
    std::lock_guard<std::mutex> lock(server.seen.mu);
    EXPECT_EQ(std::count(server.seen.runs.begin(), server.seen.runs.end(), "lane-hold:pool"), 1);
  }

  holding.TryCancel();
  holder.join();
  EXPECT_EQ(held, grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(server.seen.holdEnded.awaitAtLeast(1));
  // The room comes back when the handler has returned, a moment after the
  // caller saw its call end.
  grpc::Status again;
  for (int i = 0; i < 200; ++i) {
    again = server.check("lane", &rep);
    if (again.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(rep.status(), HealthCheckResponse::SERVING);
}

// A wait armed on the loop's queue and then ended (cancelled or past its
// deadline) comes back once, with the ending's status, and the call it
// waited on ends at the far side too. From a worker thread and from a
// fiber on the loop.
TEST(BlockingCallTest, AWaitEndedBeforeItsReplyFinishesOnce) {
  Server server;

  // From this thread, as a worker would wait.
  {
    auto ctx = base::WithCancel(base::Context::Background());
    std::thread ender([&] {
      server.seen.held.awaitAtLeast(1);
      ctx.cancel();
    });
    EXPECT_EQ(server.holdFrom(ctx.ctx()).error_code(), grpc::StatusCode::CANCELLED);
    ender.join();
    EXPECT_TRUE(server.seen.holdEnded.awaitAtLeast(1));
  }
  {
    auto ctx = base::WithTimeout(base::Context::Background(), 100ms);
    // The context's end and gRPC's own deadline race: either ends the wait.
    grpc::StatusCode code = server.holdFrom(ctx.ctx()).error_code();
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED)
        << code;
    ctx.cancel();
    EXPECT_TRUE(server.seen.holdEnded.awaitAtLeast(2));
  }

  // From handlers whose own call the client cancels: the handler's context
  // ends, its wait is cancelled, and it resumes and returns exactly once.
  int relays = 0;
  for (const char* service : {"fiber-relay", "pool-relay"}) {
    SCOPED_TRACE(service);
    ++relays;
    grpc::ClientContext client;
    std::thread ender([&] {
      server.seen.held.awaitAtLeast(2 + relays);
      client.TryCancel();
    });
    HealthCheckResponse rep;
    EXPECT_EQ(server.check(service, &rep, &client).error_code(), grpc::StatusCode::CANCELLED);
    ender.join();
    ASSERT_TRUE(server.seen.relayEnded.awaitAtLeast(relays));
    EXPECT_TRUE(server.seen.holdEnded.awaitAtLeast(2 + relays));
  }
  // Nothing comes back twice once everything has settled.
  server.stop();
  EXPECT_EQ(server.seen.relayEnded.get(), 2);
  EXPECT_EQ(server.seen.holdEnded.get(), 4);
  std::lock_guard<std::mutex> lock(server.seen.mu);
  EXPECT_EQ(server.seen.relayed,
            (std::vector<grpc::StatusCode>{grpc::StatusCode::CANCELLED, grpc::StatusCode::CANCELLED}));
}

// Shutdown while handlers wait (a fiber and a worker, each on a call that
// only ends with the server): the server's shutdown ends their calls, the
// pool's stop waits for the worker, the loop's stop delivers what is left,
// and every handler has returned once it is over.
TEST(ShutdownOrderTest, EndsWaitingHandlersAndLeavesNothingRunning) {
  Server server;
  std::vector<std::thread> clients;
  std::vector<grpc::StatusCode> answers(2, grpc::StatusCode::OK);
  const char* services[] = {"fiber-relay", "pool-relay"};
  for (size_t i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      HealthCheckResponse rep;
      answers[i] = server.check(services[i], &rep).error_code();
    });
  }
  // Both relays have their "hold" waiting on the pool.
  ASSERT_TRUE(server.seen.held.awaitAtLeast(2));
  server.stop();
  for (auto& t : clients) t.join();

  EXPECT_EQ(server.seen.relayEnded.get(), 2);
  EXPECT_EQ(server.seen.holdEnded.get(), 2);
  EXPECT_TRUE(server.loop()->closing());
  // Both callers saw their calls ended by the shutdown.
  for (grpc::StatusCode code : answers) EXPECT_NE(code, grpc::StatusCode::OK);
}

// A pool that is stopping refuses new work, and runs what was queued
// before to the end before its stop returns.
TEST(WorkerPoolTest, StoppingRefusesNewWorkAndFinishesQueuedWork) {
  WorkerPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> queuedRan{0};
  std::atomic<bool> refusedRan{false}, stopReturned{false};
  Counter started;

  ASSERT_TRUE(pool.submit([&] {
    started.add();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }));
  ASSERT_TRUE(started.awaitAtLeast(1));
  // Behind the blocked task on the pool's one thread.
  ASSERT_TRUE(pool.submit([&] { queuedRan++; }));

  std::thread stopper([&] {
    pool.stop();
    stopReturned = true;
  });
  // Offer work until the pool says it is stopping; what it took before
  // must still run.
  int accepted = 1;
  bool refused = false;
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (pool.submit([&] { queuedRan++; })) {
      ++accepted;
      std::this_thread::sleep_for(1ms);
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(pool.submit([&] { refusedRan = true; }));
  EXPECT_FALSE(stopReturned);  // the blocked task is still running
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(queuedRan, accepted);
  EXPECT_FALSE(refusedRan);
}

}  // namespace
}  // namespace orvane::plugin::server::async
