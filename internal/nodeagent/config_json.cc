// The file form of the join configuration.
#include "internal/base/json.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodeagent {

namespace {

void bindMeshdPin(base::json::Fields& f, MeshdPin& p) {
  f.Add("downloadBase", &p.DownloadBase);
  f.Add("sha256", &p.Sha256);
}

void bindConfig(base::json::Fields& f, Config& c) {
  f.Add("claimDocPath", &c.ClaimDocPath);
  f.Add("claimCAPath", &c.ClaimCAPath);
  f.Add("openBaoLinkAddress", &c.OpenBaoLinkAddress);
  f.Add("openBaoTicketPath", &c.OpenBaoTicketPath);
  f.Add("guestLoginHelperPath", &c.GuestLoginHelperPath);
  f.Add("k3sDataDir", &c.K3sDataDir);
  f.Add("nodeDir", &c.NodeDir);
  f.Add("cniConfDir", &c.CNIConfDir);
  f.Add("cniBinDir", &c.CNIBinDir);
  f.Add("kubeletKubeconfig", &c.KubeletKubeconfig);
  f.Add("apiserverEnvPath", &c.APIServerEnvPath);
  f.Add("tokenPath", &c.TokenPath);
  f.Add("nodePasswordPath", &c.NodePasswordPath);
  f.Add("serverCAPath", &c.ServerCAPath);
  f.Add("k3sNodePasswordPath", &c.K3sNodePasswordPath);
  f.Add("meshdEnvPath", &c.MeshdEnvPath);
  f.Add("doneStamp", &c.DoneStamp);
  f.Add("k3sPath", &c.K3sPath);
  f.Add("dumbpipePath", &c.DumbpipePath);
  f.Add("meshdPath", &c.MeshdPath);
  f.Add("hostnamePath", &c.HostnamePath);
  f.Add("nodeBinaryPath", &c.NodeBinaryPath);
  f.Add("configPath", &c.ConfigPath);
  f.Add("linkWaitAttempts", &c.LinkWaitAttempts);
  f.Add("linkWaitIntervalMs", &c.LinkWaitIntervalMS);
  f.Add("cniWaitAttempts", &c.CNIWaitAttempts);
  f.Add("cniWaitIntervalMs", &c.CNIWaitIntervalMS);
  f.Add("diagnoseAttempts", &c.DiagnoseAttempts);
  f.Add("diagnoseIntervalSeconds", &c.DiagnoseIntervalSeconds);
  f.Add("guestLoginWaitAttempts", &c.GuestLoginWaitAttempts);
  f.Add("guestLoginWaitIntervalSeconds", &c.GuestLoginWaitIntervalSeconds);
  f.Add("meshd", &c.Meshd, bindMeshdPin);
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text) {
  Config c;
  if (base::Error e = base::json::Decode(text, c, bindConfig)) return e;
  return c;
}

}  // namespace orvane::nodeagent
