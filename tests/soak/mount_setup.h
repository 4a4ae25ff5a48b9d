// Setting both plugins' mounts up for traffic through the development
// host, as a person would, and reading back what they stored.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "tests/soak/authorization_server.h"
#include "tests/support/hosted_plugin.h"
#include "tests/support/sshsig_signer.h"

namespace orvane::soak {

using testing::HostedPlugin;

std::string randomHex(size_t bytes);

// body[object][name] when it is a string, else empty: answers are read
// without trusting their shape.
std::string str(const nlohmann::json& body, const std::string& object, const std::string& name);

// Roles "soak-0".."soak-N" of the sshsig mount, each bound to a key of its
// own with a bind secret of its own.
struct SshsigSetup {
  std::vector<std::unique_ptr<sshsig::Signer>> signers;
  std::vector<std::string> bindSecrets;
};
base::Error setUpSshsig(const base::Context& ctx, const HostedPlugin& host, const std::string& root, int clients,
                        SshsigSetup& s);

// The account of client c at the stand-in authorization server.
std::string did(int c);
// The accounts of clients 0..clients-1.
std::vector<std::string> dids(int clients);
// Configures the atproto mount against as with role "soak" for the first
// `clients` accounts, and signs each of them in once; their client tokens
// are added to tokens.
base::Error setUpAtproto(const base::Context& ctx, const HostedPlugin& host, const std::string& root,
                         const AuthorizationServer& as, int clients, std::vector<std::string>& tokens);

// The records of mount in the host's storage file, key -> stored bytes.
std::map<std::string, std::string> storedRecords(const std::string& storagePath, const std::string& mount);
// The private keys the atproto plugin made (client keys, sessions' DPoP
// keys), from the host's storage file.
std::vector<std::string> storedPrivateKeys(const std::string& storagePath);

}  // namespace orvane::soak
