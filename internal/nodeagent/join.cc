// The join command's body: the OpenBao link, the join secrets, the
// apiserver link, the readiness notice, then supervision until stopped.
#include <thread>
#include <vector>

#include "internal/nodeagent/join.h"
#include "internal/systemdunit/notify/notify.h"

namespace orvane::nodeagent {

using base::Error;

namespace {

constexpr char kReadyStatus[] = "joined the cluster; supervising the OpenBao and apiserver links";

// The supervisor tasks of one run. Every way out of Join goes through the
// destructor, which ends the run context (killing the children) and waits
// for every task started so far.
class Supervisors {
 public:
  explicit Supervisors(const base::Context& parent) : run_(base::WithCancel(parent)) {}
  ~Supervisors() { stop(); }
  Supervisors(const Supervisors&) = delete;
  Supervisors& operator=(const Supervisors&) = delete;

  const base::Context& context() const { return run_.ctx(); }

  void start(const Config& cfg, const std::string& link, const base::Logger& log) {
    tasks_.emplace_back([ctx = run_.ctx(), cfg, link, &log] { superviseLink(ctx, cfg, link, log); });
  }

  void stop() {
    run_.cancel();
    for (std::thread& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  base::ScopedContext run_;
  std::vector<std::thread> tasks_;
};

}  // namespace

Error Join(const base::Context& ctx, Config cfg, const base::Logger& log) {
  cfg = WithDefaults(std::move(cfg));
  if (Error e = Validate(cfg)) return e;
  if (!executable(cfg.DumbpipePath)) return Error::New("nodeagent: " + cfg.DumbpipePath + " is not installed");
  if (auto args = openBaoLinkArgs(cfg); !args.ok()) return args.error();

  Supervisors links(ctx);
  links.start(cfg, "openbao", log);
  if (Error e = prepare(links.context(), cfg, log)) return e;
  if (auto args = apiserverLinkArgs(cfg); !args.ok()) return args.error();
  links.start(cfg, "apiserver", log);

  if (Error e = systemdunit::notify::Ready(kReadyStatus)) {
    log.warn("sd_notify READY failed", {{"err", e.message()}});
  }
  log.info("the join is complete; the links run under this service", {{"config", cfg.ConfigPath}});
  ctx.wait();
  links.stop();
  return Error();
}

}  // namespace orvane::nodeagent
