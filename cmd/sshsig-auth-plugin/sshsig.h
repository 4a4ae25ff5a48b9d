// Verification of SSHSIG signatures (the format `ssh-keygen -Y sign` writes)
// made with ed25519 keys, and parsing and comparison of host keys.
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "cmd/sshsig-auth-plugin/sshkey.h"
#include "internal/base/result.h"

namespace orvane::sshsig {

// The namespace every signature of the sign-in flow is made in.
inline constexpr std::string_view kNamespace = "prove-sshd";

// An ed25519 host key in authorized_keys form.
base::Result<PublicKey> parseEd25519AuthorizedKey(std::string_view text);

// The signature blob inside the armour.
base::Result<std::string> dearmorSSHSig(std::string_view text);

// Proves that the holder of the returned key signed message in namespace ns.
base::Result<PublicKey> verifySSHSig(std::string_view armored, std::string_view ns,
                                     std::string_view message);

// Whether the two keys' wire forms are equal byte for byte.
bool sameKey(const PublicKey& a, const PublicKey& b);

}  // namespace orvane::sshsig
