#include "cmd/sshsig-auth-plugin/backend.h"

namespace orvane::sshsig {

using plugin::FieldKind;
using plugin::FieldSchemas;
using plugin::Operation;
using plugin::PathSpec;

backend::backend(base::WallClock now) : now_(std::move(now)) {
  help = kBackendHelp;
  unauthenticatedPaths = {"bind", "challenge", "login"};
  paths = {rolesPath(), rolePath(), bindPath(), challengePath(), loginPath()};
  renew = plugin::Bind(this, &backend::loginRenew);
}

PathSpec backend::rolesPath() {
  PathSpec p;
  p.pattern = "role/?$";
  p.operations[Operation::List] = plugin::Bind(this, &backend::roleList);
  p.storageOnly = {Operation::List};
  p.synopsis = "Lists the roles.";
  return p;
}

PathSpec backend::rolePath() {
  PathSpec p;
  p.pattern = std::string("role/(?P<name>") + plugin::kGenericNamePattern + ")";
  p.fields = {
      {"name", {.description = "Name of the role.", .required = true}},
      {"bind_secret_hash",
       {.description = "Hex sha256 of the one-time bind secret. Required when the role is created; refused "
                       "once the role is bound."}},
      {"alias_name", {.description = "Name of the entity alias a login creates. Defaults to the role name."}},
      {"challenge_ttl",
       {.kind = FieldKind::Duration, .description = "Lifetime of a login challenge. Defaults to 60s, at most 10m."}},
  };
  plugin::TokenParams::AddFields(p.fields);
  p.operations[Operation::Create] = plugin::Bind(this, &backend::roleWrite);
  p.operations[Operation::Update] = plugin::Bind(this, &backend::roleWrite);
  p.operations[Operation::Read] = plugin::Bind(this, &backend::roleRead);
  p.operations[Operation::Delete] = plugin::Bind(this, &backend::roleDelete);
  p.storageOnly = {Operation::Read};  // writes hold the backend's lock across storage calls
  p.existenceCheck = plugin::Bind(this, &backend::roleExists);
  p.synopsis =
      "Manages a role: its one-time bind secret hash, its token parameters and its bound host "
      "key.";
  return p;
}

PathSpec backend::bindPath() {
  PathSpec p;
  p.pattern = "bind$";
  p.fields = {
      {"role", {.description = "Name of the role to bind.", .required = true}},
      {"bind_secret", {.description = "The one-time bind secret.", .required = true}},
      {"host_key", {.description = "The ed25519 ssh host public key, in authorized_keys form.", .required = true}},
      {"signature",
       {.description = "Armored sshsig over the bind secret by the host key, namespace prove-sshd.", .required = true}},
  };
  p.operations[Operation::Update] = plugin::Bind(this, &backend::bind);
  p.synopsis = "Binds an ed25519 ssh host key to a role, once, with the role's bind secret.";
  return p;
}

PathSpec backend::challengePath() {
  PathSpec p;
  p.pattern = "challenge$";
  p.fields = {{"role", {.description = "Name of a bound role.", .required = true}}};
  p.operations[Operation::Update] = plugin::Bind(this, &backend::challenge);
  p.synopsis = "Issues a short-lived, single-use login challenge for a bound role.";
  return p;
}

PathSpec backend::loginPath() {
  PathSpec p;
  p.pattern = "login$";
  p.fields = {
      {"role", {.description = "Name of a bound role.", .required = true}},
      {"challenge", {.description = "A challenge issued for the role.", .required = true}},
      {"signature",
       {.description = "Armored sshsig over the challenge by the bound host key, namespace prove-sshd.",
        .required = true}},
  };
  p.operations[Operation::Update] = plugin::Bind(this, &backend::login);
  p.synopsis = "Logs in with an sshsig over a challenge made by the role's bound host key.";
  return p;
}

plugin::Factory factoryWithClock(base::WallClock now) {
  return [now](const base::Context&, const plugin::BackendConfig&) -> base::Result<std::shared_ptr<plugin::Backend>> {
    return std::shared_ptr<plugin::Backend>(std::make_shared<backend>(now));
  };
}

base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                        const plugin::BackendConfig& config) {
  return factoryWithClock(base::SystemNow)(ctx, config);
}

}  // namespace orvane::sshsig
