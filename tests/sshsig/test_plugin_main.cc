// The plugin program as the tests run it: the real backend with a clock the
// test sets, and one extra path for the benchmark's baseline.
//
// ORVANE_SSHSIG_TEST_CLOCK names a file holding the current time as
// nanoseconds since 1970; while the file is missing or empty the system
// clock runs. "bench/get-put" reads and writes one role-sized record.
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/plugin/framework.h"

namespace {

using namespace orvane;

sshsig::SysTime testNow(const std::string& path) {
  std::ifstream in(path);
  long long nanos = 0;
  if (in >> nanos) return sshsig::SysTime(std::chrono::nanoseconds(nanos));
  return base::SystemNow();
}

plugin::PathSpec getPutPath() {
  plugin::PathSpec p;
  p.pattern = "bench/get-put$";
  p.operations[plugin::Operation::Update] = [](const base::Context& ctx, const plugin::Request& req,
                                               const plugin::FieldData&)
      -> base::Result<plugin::Response> {
    auto value = req.storage->get(ctx, "bench/record");
    if (!value.ok()) return value.error();
    std::string record = value->value_or(std::string(600, 'x'));
    if (base::Error err = req.storage->put(ctx, "bench/record", record)) return err;
    return plugin::Response::Nothing();
  };
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const char* clock = std::getenv("ORVANE_SSHSIG_TEST_CLOCK");
  base::WallClock now = base::SystemNow;
  if (clock != nullptr && *clock != '\0') {
    now = [path = std::string(clock)] { return testNow(path); };
  }
  plugin::Factory make = sshsig::factoryWithClock(now);
  return plugin::Serve(argc, argv, [make](const base::Context& ctx, const plugin::BackendConfig& c)
                                       -> base::Result<std::shared_ptr<plugin::Backend>> {
    auto b = make(ctx, c);
    if (b.ok()) (*b)->paths.push_back(getPutPath());
    return b;
  });
}
