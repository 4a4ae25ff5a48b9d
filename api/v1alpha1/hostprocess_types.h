// Processes run on a host: generic host processes, Postgres and OpenBao
// servers with their plugins (the "hostprocesses" resource set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

// A downloaded program and its pinned SHA-256 digest.
struct HostProcessAsset {
  std::string Name;
  std::string Sha256;

  ORVANE_RECORD(HostProcessAsset, Req("name", &Self::Name), Req("sha256", &Self::Sha256))
};

// How and where a host process is running.
struct HostProcessRuntime {
  std::string Backend;
  std::int64_t PID = 0;
  std::string Instance;

  ORVANE_RECORD(HostProcessRuntime, Opt("backend", &Self::Backend), Opt("pid", &Self::PID),
                Opt("instance", &Self::Instance))
};

struct HostProcessSpec {
  std::string Placement;
  std::string Unit;

  ORVANE_RECORD(HostProcessSpec, Opt("placement", &Self::Placement), Opt("unit", &Self::Unit))
};

struct HostProcessStatus {
  std::string Phase;
  std::optional<HostProcessRuntime> Runtime;

  ORVANE_RECORD(HostProcessStatus, Opt("phase", &Self::Phase), Opt("runtime", &Self::Runtime))
};

ORVANE_KIND(HostProcess, HostProcessSpec, HostProcessStatus);

using PostgresSpec = EmptyRecord;

struct PostgresStatus {
  std::string Phase;
  std::string Version;
  std::string SocketDir;
  std::optional<HostProcessRuntime> Runtime;

  ORVANE_RECORD(PostgresStatus, Opt("phase", &Self::Phase), Opt("version", &Self::Version),
                Opt("socketDir", &Self::SocketDir), Opt("runtime", &Self::Runtime))
};

ORVANE_KIND(Postgres, PostgresSpec, PostgresStatus);

// The AT Protocol sign-in plugin's mount configuration, member for member
// as its "config" path takes it.
struct OpenBaoAtprotoConfig {
  std::string ClientID;
  std::vector<std::string> RedirectURIs;
  std::string ClientName;
  std::string Scope;
  std::string PLCDirectoryURL;
  std::vector<std::string> TrustedHosts;
  std::string TrustedCAPEM;

  ORVANE_RECORD(OpenBaoAtprotoConfig, Opt("clientID", &Self::ClientID),
                Opt("redirectURIs", &Self::RedirectURIs), Opt("clientName", &Self::ClientName),
                Opt("scope", &Self::Scope), Opt("plcDirectoryURL", &Self::PLCDirectoryURL),
                Opt("trustedHosts", &Self::TrustedHosts),
                Opt("trustedCAPEM", &Self::TrustedCAPEM))
};

// One role of the AT Protocol sign-in plugin; the TTLs are duration texts.
struct OpenBaoAtprotoRole {
  std::string Name;
  std::vector<std::string> BoundDIDs;
  std::vector<std::string> BoundHandles;
  std::vector<std::string> Policies;
  std::string TokenTTL;
  std::string TokenMaxTTL;

  ORVANE_RECORD(OpenBaoAtprotoRole, Req("name", &Self::Name), Opt("boundDIDs", &Self::BoundDIDs),
                Opt("boundHandles", &Self::BoundHandles), Opt("policies", &Self::Policies),
                Opt("tokenTTL", &Self::TokenTTL), Opt("tokenMaxTTL", &Self::TokenMaxTTL))
};

struct OpenBaoAtprotoPlugin {
  std::optional<OpenBaoAtprotoConfig> Config;
  std::vector<OpenBaoAtprotoRole> Roles;

  ORVANE_RECORD(OpenBaoAtprotoPlugin, Opt("config", &Self::Config), Opt("roles", &Self::Roles))
};

// A plugin an OpenBao server runs, with the AT Protocol plugin's settings.
struct OpenBaoPlugin {
  std::string Name;
  std::string Type;
  HostProcessAsset Asset;
  std::string MountPath;
  std::optional<OpenBaoAtprotoPlugin> Atproto;

  ORVANE_RECORD(OpenBaoPlugin, Req("name", &Self::Name), Req("type", &Self::Type),
                Req("asset", &Self::Asset), Opt("mountPath", &Self::MountPath),
                Opt("atproto", &Self::Atproto))
};

struct OpenBaoServerSpec {
  std::vector<OpenBaoPlugin> Plugins;

  ORVANE_RECORD(OpenBaoServerSpec, Opt("plugins", &Self::Plugins))
};

struct OpenBaoServerStatus {
  std::string Phase;
  std::string Address;
  bool Initialized = false;
  bool Sealed = false;
  std::optional<HostProcessRuntime> Runtime;

  ORVANE_RECORD(OpenBaoServerStatus, Opt("phase", &Self::Phase), Opt("address", &Self::Address),
                Opt("initialized", &Self::Initialized), Opt("sealed", &Self::Sealed),
                Opt("runtime", &Self::Runtime))
};

ORVANE_KIND(OpenBaoServer, OpenBaoServerSpec, OpenBaoServerStatus);

}  // namespace orvane::api::v1alpha1
