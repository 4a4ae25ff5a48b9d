// The join configuration: one JSON file that tells every command of the node
// agent where the node's files live, where its tools are, and how long to
// wait for things that come up slowly. Every field has a default.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"

namespace orvane::nodeagent {

// The pinned mesh daemon download.
struct MeshdPin {
  std::string DownloadBase;                   // "downloadBase": http(s) origin, no path
  std::map<std::string, std::string> Sha256;  // "sha256": digest per architecture

  bool operator==(const MeshdPin&) const = default;
  ORVANE_JSON_FIELDS(MeshdPin, Req("downloadBase", &Self::DownloadBase), Req("sha256", &Self::Sha256));
};

struct Config {
  std::string ClaimDocPath;
  std::string ClaimCAPath;
  std::string OpenBaoLinkAddress;
  std::string OpenBaoTicketPath;
  std::string GuestLoginHelperPath;
  std::string K3sDataDir;
  std::string NodeDir;
  std::string CNIConfDir;
  std::string CNIBinDir;
  std::string KubeletKubeconfig;
  std::string APIServerEnvPath;
  std::string TokenPath;
  std::string NodePasswordPath;
  std::string ServerCAPath;
  std::string K3sNodePasswordPath;
  std::string MeshdEnvPath;
  std::string DoneStamp;
  std::string K3sPath;
  std::string DumbpipePath;
  std::string MeshdPath;
  std::string HostnamePath;
  std::string NodeBinaryPath;
  std::string ConfigPath;
  int64_t LinkWaitAttempts = 0;
  int64_t LinkWaitIntervalMS = 0;
  int64_t CNIWaitAttempts = 0;
  int64_t CNIWaitIntervalMS = 0;
  int64_t DiagnoseAttempts = 0;
  int64_t DiagnoseIntervalSeconds = 0;
  int64_t GuestLoginWaitAttempts = 0;
  int64_t GuestLoginWaitIntervalSeconds = 0;
  std::optional<MeshdPin> Meshd;

  std::chrono::nanoseconds LinkWaitInterval() const;
  std::chrono::nanoseconds CNIWaitInterval() const;
  std::chrono::nanoseconds DiagnoseInterval() const;
  std::chrono::nanoseconds GuestLoginWaitInterval() const;

  bool operator==(const Config&) const = default;
  // The file form (the keys of the join configuration).
  ORVANE_JSON_FIELDS(Config, Req("claimDocPath", &Self::ClaimDocPath),
                     Req("claimCAPath", &Self::ClaimCAPath),
                     Req("openBaoLinkAddress", &Self::OpenBaoLinkAddress),
                     Req("openBaoTicketPath", &Self::OpenBaoTicketPath),
                     Req("guestLoginHelperPath", &Self::GuestLoginHelperPath),
                     Req("k3sDataDir", &Self::K3sDataDir),
                     Req("nodeDir", &Self::NodeDir),
                     Req("cniConfDir", &Self::CNIConfDir),
                     Req("cniBinDir", &Self::CNIBinDir),
                     Req("kubeletKubeconfig", &Self::KubeletKubeconfig),
                     Req("apiserverEnvPath", &Self::APIServerEnvPath),
                     Req("tokenPath", &Self::TokenPath),
                     Req("nodePasswordPath", &Self::NodePasswordPath),
                     Req("serverCAPath", &Self::ServerCAPath),
                     Req("k3sNodePasswordPath", &Self::K3sNodePasswordPath),
                     Req("meshdEnvPath", &Self::MeshdEnvPath),
                     Req("doneStamp", &Self::DoneStamp),
                     Req("k3sPath", &Self::K3sPath),
                     Req("dumbpipePath", &Self::DumbpipePath),
                     Req("meshdPath", &Self::MeshdPath),
                     Req("hostnamePath", &Self::HostnamePath),
                     Req("nodeBinaryPath", &Self::NodeBinaryPath),
                     Req("configPath", &Self::ConfigPath),
                     Req("linkWaitAttempts", &Self::LinkWaitAttempts),
                     Req("linkWaitIntervalMs", &Self::LinkWaitIntervalMS),
                     Req("cniWaitAttempts", &Self::CNIWaitAttempts),
                     Req("cniWaitIntervalMs", &Self::CNIWaitIntervalMS),
                     Req("diagnoseAttempts", &Self::DiagnoseAttempts),
                     Req("diagnoseIntervalSeconds", &Self::DiagnoseIntervalSeconds),
                     Req("guestLoginWaitAttempts", &Self::GuestLoginWaitAttempts),
                     Req("guestLoginWaitIntervalSeconds", &Self::GuestLoginWaitIntervalSeconds),
                     Req("meshd", &Self::Meshd));
};

inline constexpr std::string_view kDefaultConfigPath = "/etc/orvane/node/join.json";

// Reads, decodes, fills in defaults, records the path it loaded and
// validates.
base::Result<Config> LoadConfig(const std::string& path);
// Decodes the file form (Go's encoding/json rules) without defaults.
base::Result<Config> DecodeConfig(std::string_view text);
// Fills every empty field with its default; idempotent.
Config WithDefaults(Config c);
base::Error Validate(const Config& c);

bool validName(std::string_view s);
bool validIPv4(std::string_view s);
bool validPort(std::string_view s);
bool validTicket(std::string_view s);

base::Error ValidatePin(std::string_view kind, std::string_view downloadBase,
                        const std::map<std::string, std::string>& sha256);
base::Error ValidateMeshdPin(const std::optional<MeshdPin>& pin);

}  // namespace orvane::nodeagent
