/*
 * Verifies armored SSHSIG signatures through OpenSSL and parses ed25519 host keys. verifySSHSig
 * has dearmorSSHSig strip the armour, reads the envelope field by field, checks its version,
 * namespace, key type and hash name, then rebuilds the signed bytes from the message and verifies
 * them. The key it uses comes from the envelope itself, so success tells who signed, not that this
 * signer is expected; a caller must compare the returned key with the one it knows, as sameKey
 * does.
 */
#include "cmd/sshsig-auth-plugin/sshsig.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "cmd/sshsig-auth-plugin/sshwire.h"
#include "internal/base/base64.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace orvane::sshsig {

using base::Error;

namespace {

constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
constexpr std::string_view kMagic = "SSHSIG";

// For example, "key type" and "ssh-rsa" give "key type ssh-rsa: only ssh-ed25519 is accepted".
std::string only(std::string_view what, std::string_view found) {
  return std::string(what) + " " + std::string(found) + ": only " + std::string(kEd25519) +
         " is accepted";
}

// An unusable key, a failed OpenSSL setup and a wrong signature all give false.
bool ed25519Verify(const std::string& key, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a digest
  // here.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may also return a negative value on errors, which would count
  // as true.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Any name but "sha256" is hashed as SHA-512, so the caller must have checked the name first.
std::string digest(std::string_view algorithm, std::string_view message) {
  std::string out;
  if (algorithm == "sha256") {
    out.resize(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  } else {
    out.resize(SHA512_DIGEST_LENGTH);
    SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

}  // namespace

base::Result<PublicKey> parseEd25519AuthorizedKey(std::string_view text) {
  auto key = parseAuthorizedKeyText(base::TrimSpace(text));
  if (!key.ok()) return Error::Wrap("host key: ", key.error());
  // The parser accepts other key algorithms too, so the type is narrowed here.
  if (key->type != kEd25519) {
    return Error::New("host key type " + key->type + ": only " + std::string(kEd25519) +
                      " is accepted");
  }
  return key;
}

base::Result<std::string> dearmorSSHSig(std::string_view text) {
  std::string t = base::TrimSpace(text);
  // The size check keeps the two markers from overlapping. If they shared their five dashes, the
  // text would have 51 characters and still pass both the prefix and suffix tests, but the body
  // length, 51 - 29 - 27, would wrap around.
  if (t.size() < kBegin.size() + kEnd.size() || !t.starts_with(kBegin) || !t.ends_with(kEnd)) {
    return Error::New("signature: not an armored SSH SIGNATURE");
  }
  // Line breaks inside the base64 are dropped, so the width of the armour's lines does not matter.
  std::string body = base::RemoveSpace(
      std::string_view(t).substr(kBegin.size(), t.size() - kBegin.size() - kEnd.size()));
  auto blob = base::DecodeBase64Std(body);
  if (!blob.ok()) return Error::Wrap("signature: ", blob.error());
  return blob;
}

base::Result<PublicKey> verifySSHSig(std::string_view armored, std::string_view ns,
                                     std::string_view message) {
  auto blob = dearmorSSHSig(armored);
  if (!blob.ok()) return blob.error();
  // The fields read below are views into blob, which must stay alive until the signed data has
  // been rebuilt.
  std::string_view b = *blob;
  if (b.size() < kMagic.size() || !b.starts_with(kMagic)) {
    return Error::New("signature: missing SSHSIG magic");
  }
  // The magic has no length prefix, so it is removed by hand before the reader starts.
  b.remove_prefix(kMagic.size());

  if (b.empty()) return Error::Wrap("signature: ", parseError());
  WireReader r(b, "sshsigEnvelope");
  uint32_t version = 0;
  std::string_view publicKey, nsFound, reserved, hashAlgorithm, signature;
  // The calls run in wire order and stop at the first failure, which r.error() then describes.
  if (!r.uint32(&version) || !r.bytes(&publicKey) || !r.text("Namespace", &nsFound) ||
      !r.text("Reserved", &reserved) || !r.text("HashAlgorithm", &hashAlgorithm) ||
      !r.bytes(&signature)) {
    return Error::Wrap("signature: ", r.error());
  }
  if (!r.empty()) return Error::Wrap("signature: ", parseError());

  if (version != 1) {
    return Error::New("signature: version " + std::to_string(version) + ", want 1");
  }
  // Keeps a signature the same key made for another purpose from being accepted here.
  if (nsFound != ns) {
    return Error::New("signature: namespace " + base::Quote(nsFound) + ", want " + base::Quote(ns));
  }
  auto key = parsePublicKey(publicKey);
  if (!key.ok()) return Error::Wrap("signature: public key: ", key.error());
  if (key->type != kEd25519) return Error::New("signature: " + only("key type", key->type));
  // digest relies on this check, since it takes every other name for SHA-512.
  if (hashAlgorithm != "sha256" && hashAlgorithm != "sha512") {
    return Error::New("signature: hash algorithm " + base::Quote(hashAlgorithm));
  }
  std::string hash = digest(hashAlgorithm, message);

  if (signature.empty()) return Error::Wrap("signature: blob: ", parseError());
  // The signature field is itself a wire structure: a format name, then the raw signature bytes.
  WireReader s(signature, "Signature");
  std::string_view format, sigBytes;
  if (!s.text("Format", &format) || !s.bytes(&sigBytes)) {
    return Error::Wrap("signature: blob: ", s.error());
  }
  if (format != kEd25519 || !s.empty()) return Error::New("signature: " + only("format", format));

  // Must match the signer's bytes exactly: the bare magic, then four length-prefixed strings, the
  // last being the message's hash and not the message. With namespace "prove-sshd", an empty
  // reserved field and sha256 that makes 6 + 14 + 4 + 10 + 36 = 70 bytes.
  std::string signedData(kMagic);
  appendString(signedData, nsFound);
  appendString(signedData, reserved);
  appendString(signedData, hashAlgorithm);
  appendString(signedData, hash);
  if (!ed25519Verify(key->ed25519, sigBytes, signedData)) {
    return Error::Wrap("signature: ", Error::New("ssh: signature did not verify"));
  }
  return key;
}

// The wire form carries no comment or options, so authorized_keys lines that differ only in those
// compare equal.
bool sameKey(const PublicKey& a, const PublicKey& b) { return a.wire == b.wire; }

}  // namespace orvane::sshsig
