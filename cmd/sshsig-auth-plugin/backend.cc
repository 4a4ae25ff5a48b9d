#include "cmd/sshsig-auth-plugin/backend.h"

namespace orvane::sshsig {

using plugin::FieldKind;
using plugin::FieldSchemas;
using plugin::Operation;
using plugin::PathSpec;

namespace {

plugin::FieldSchema text(std::string help, bool required) {
  return {FieldKind::String, std::move(help), nullptr, required, false};
}

}  // namespace

SysTime systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

backend::backend(NowFunc now) : now_(std::move(now)) {
  help = kBackendHelp;
  unauthenticatedPaths = {"bind", "challenge", "login"};
  paths = {rolesPath(), rolePath(), bindPath(), challengePath(), loginPath()};
  renew = handler(&backend::loginRenew);
}

PathSpec backend::rolesPath() {
  PathSpec p;
  p.pattern = "role/?$";
  p.operations[Operation::List] = handler(&backend::roleList);
  p.storageOnly = {Operation::List};
  p.synopsis = "Lists the roles.";
  return p;
}

PathSpec backend::rolePath() {
  PathSpec p;
  p.pattern = std::string("role/(?P<name>") + plugin::kGenericNamePattern + ")";
  p.fields = {
      {"name", text("Name of the role.", true)},
      {"bind_secret_hash",
       text("Hex sha256 of the one-time bind secret. Required when the role is created; refused "
            "once the role is bound.",
            false)},
      {"alias_name",
       text("Name of the entity alias a login creates. Defaults to the role name.", false)},
      {"challenge_ttl",
       {FieldKind::Duration, "Lifetime of a login challenge. Defaults to 60s, at most 10m.",
        nullptr, false, false}},
  };
  plugin::TokenParams::AddFields(p.fields);
  p.operations[Operation::Create] = handler(&backend::roleWrite);
  p.operations[Operation::Update] = handler(&backend::roleWrite);
  p.operations[Operation::Read] = handler(&backend::roleRead);
  p.operations[Operation::Delete] = handler(&backend::roleDelete);
  p.storageOnly = {Operation::Read};  // writes hold the backend's lock across storage calls
  p.existenceCheck = [this](const base::Context& c, const Request& r, const FieldData& d) {
    return roleExists(c, r, d);
  };
  p.synopsis =
      "Manages a role: its one-time bind secret hash, its token parameters and its bound host "
      "key.";
  return p;
}

PathSpec backend::bindPath() {
  PathSpec p;
  p.pattern = "bind$";
  p.fields = {
      {"role", text("Name of the role to bind.", true)},
      {"bind_secret", text("The one-time bind secret.", true)},
      {"host_key", text("The ed25519 ssh host public key, in authorized_keys form.", true)},
      {"signature",
       text("Armored sshsig over the bind secret by the host key, namespace prove-sshd.", true)},
  };
  p.operations[Operation::Update] = handler(&backend::bind);
  p.synopsis = "Binds an ed25519 ssh host key to a role, once, with the role's bind secret.";
  return p;
}

PathSpec backend::challengePath() {
  PathSpec p;
  p.pattern = "challenge$";
  p.fields = {{"role", text("Name of a bound role.", true)}};
  p.operations[Operation::Update] = handler(&backend::challenge);
  p.synopsis = "Issues a short-lived, single-use login challenge for a bound role.";
  return p;
}

PathSpec backend::loginPath() {
  PathSpec p;
  p.pattern = "login$";
  p.fields = {
      {"role", text("Name of a bound role.", true)},
      {"challenge", text("A challenge issued for the role.", true)},
      {"signature",
       text("Armored sshsig over the challenge by the bound host key, namespace prove-sshd.",
            true)},
  };
  p.operations[Operation::Update] = handler(&backend::login);
  p.synopsis = "Logs in with an sshsig over a challenge made by the role's bound host key.";
  return p;
}

plugin::Factory factoryWithClock(NowFunc now) {
  return [now](const base::Context&, const plugin::BackendConfig& config)
             -> base::Result<std::shared_ptr<plugin::Backend>> {
    auto b = std::make_shared<backend>(now);
    b->setup(config);  // the logger and the system view
    return std::shared_ptr<plugin::Backend>(std::move(b));
  };
}

base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                        const plugin::BackendConfig& config) {
  return factoryWithClock(systemNow)(ctx, config);
}

}  // namespace orvane::sshsig
