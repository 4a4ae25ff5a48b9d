// SSH public keys in wire form and in authorized_keys form.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::sshsig {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";

struct PublicKey {
  std::string type;     // the key algorithm, e.g. "ssh-ed25519"
  std::string wire;     // the whole wire form
  std::string ed25519;  // the 32 key bytes, for "ssh-ed25519" keys only

  // "ssh-ed25519 AAAA...": the authorized_keys form without comment.
  std::string authorizedKey() const;
};

// Decodes a public key in wire form: RSA, DSA, ECDSA, Ed25519, their
// security-key variants and certificates are recognised; anything else is
// "ssh: unknown key algorithm: NAME".
base::Result<PublicKey> parsePublicKey(std::string_view wire);

// The first key in authorized_keys text (options and comments allowed);
// errors "ssh: no key found" or "ssh: no key found; last parsing error for
// ignored line: ...".
base::Result<PublicKey> parseAuthorizedKeyText(std::string_view text);

}  // namespace orvane::sshsig
