// An ed25519 key made in-process and SSHSIG signatures with it, as
// `ssh-keygen -Y sign -n prove-sshd` writes them: for tests that sign too
// often to run ssh-keygen each time.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include "cmd/sshsig-auth-plugin/sshwire.h"
#include "internal/base/base64.h"

namespace orvane::sshsig {

// Makes an ed25519 key pair on construction and signs messages with it in memory. The constructor
// fixes the raw public key and its SSH wire form, and the other methods read them unchanged.
// sign() drives the signing: signedData() hashes the message and frames the digest, rawSign()
// signs the framed bytes, and the result is packed with the public key into the armoured text.
class Signer {
 public:
  Signer() {
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &raw);
    EVP_PKEY_CTX_free(kctx);
    key_.reset(raw);
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(raw, pub, &n);
    pubBytes_.assign(reinterpret_cast<char*>(pub), n);
    appendString(wire_, "ssh-ed25519");
    appendString(wire_, pubBytes_);
  }
  std::string authorizedKey() const { return "ssh-ed25519 " + base::Base64Std(wire_); }
  const std::string& pubBytes() const { return pubBytes_; }

  // Ed25519 takes no separate digest, so the digest argument stays null and the data goes through
  // in one call. The signature is 64 bytes.
  std::string rawSign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return std::string(reinterpret_cast<char*>(sig), n);
  }
  // The signature covers this frame, not the message itself. The namespace, the empty reserved
  // field and the hash name must equal those in sign()'s blob, from which a verifier rebuilds the
  // frame.
  static std::string signedData(const std::string& message) {
    unsigned char h[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(), h);
    std::string data = "SSHSIG";
    appendString(data, "prove-sshd");
    appendString(data, "");
    appendString(data, "sha512");
    appendString(data, std::string(reinterpret_cast<char*>(h), sizeof h));
    return data;
  }
  // The armoured signature, wrapped at 70 columns as ssh-keygen writes it.
  std::string sign(const std::string& message) const {
    std::string sig;
    appendString(sig, "ssh-ed25519");
    appendString(sig, rawSign(signedData(message)));
    std::string blob = "SSHSIG";
    // The length 4 keeps the leading zero bytes, at which a plain literal would end.
    blob += std::string("\0\0\0\1", 4);
    appendString(blob, wire_);
    appendString(blob, "prove-sshd");
    appendString(blob, "");
    appendString(blob, "sha512");
    appendString(blob, sig);
    std::string body = base::Base64Std(blob);
    std::string out = "-----BEGIN SSH SIGNATURE-----\n";
    // substr stops at the end of the text: 152 characters give lines of 70, 70 and 12.
    for (size_t i = 0; i < body.size(); i += 70) out += body.substr(i, 70) + "\n";
    return out + "-----END SSH SIGNATURE-----\n";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string pubBytes_;
  std::string wire_;
};
}  // namespace orvane::sshsig
