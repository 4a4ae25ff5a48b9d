// The plugin program as the tests run it: the real backend with a clock the
// test sets, and one extra path for the benchmark's baseline.
//
// ORVANE_SSHSIG_TEST_CLOCK names a file holding the current time as
// nanoseconds since 1970; while the file is missing or empty the system
// clock runs. "bench/get-put" reads and writes one role-sized record.
// "bench/sign-in" takes a login's body, reads the role's record and writes
// the same bytes back, and answers a sign-in of the login's shape: a login
// without the login's own work (checks, decoding, signature), the
// benchmark's baseline for that work.
#include <cstdlib>
#include <fstream>
#include <string>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/plugin/framework.h"
#include "internal/plugin/server/serve.h"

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
    return plugin::Response::nothing();
  };
  return p;
}

plugin::PathSpec signInPath() {
  plugin::PathSpec p;
  p.pattern = "bench/sign-in$";
  p.fields = {{"role", {.description = "role"}},
              {"challenge", {.description = "challenge"}},
              {"signature", {.description = "signature"}}};
  p.operations[plugin::Operation::Update] = [](const base::Context& ctx, const plugin::Request& req,
                                               const plugin::FieldData& d) -> base::Result<plugin::Response> {
    const std::string role = d.getString("role");
    auto value = req.storage->get(ctx, "role/" + role);
    if (!value.ok()) return value.error();
    if (!*value) return base::Error::New("no role " + role);
    if (base::Error err = req.storage->put(ctx, "role/" + role, **value)) return err;
    const std::string fingerprint = "SHA256:" + std::string(43, 'f');
    plugin::Auth auth;
    auth.displayName = role;
    auth.internalData = base::json::Value::Object({{"role", base::json::Value::String(role)},
                                                   {"host_key_fingerprint", base::json::Value::String(fingerprint)}});
    auth.metadata = {{"role", role}, {"host_key_fingerprint", fingerprint}};
    auth.alias = plugin::Alias{};
    auth.alias->name = role;
    auth.alias->metadata = {{"role", role}};
    return plugin::Response::signIn(std::move(auth));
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
    if (b.ok()) {
      (*b)->paths.push_back(getPutPath());
      (*b)->paths.push_back(signInPath());
    }
    return b;
  });
}
