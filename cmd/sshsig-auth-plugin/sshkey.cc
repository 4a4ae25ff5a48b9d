/*
 * Turns authorized_keys text or wire bytes into a PublicKey, refusing input whose fields do not
 * fit the named algorithm. Text is taken line by line: the base64 field is decoded and goes to
 * parsePublicKey, which reads the algorithm name and leaves the fields to readKeyBody and
 * readKeyFields. A certificate goes round again, its inner key through readKeyBody and its signing
 * key through parsePublicKey. No signature is verified here, not even the one a certificate
 * carries.
 */
#include "cmd/sshsig-auth-plugin/sshkey.h"

#include <array>

#include "cmd/sshsig-auth-plugin/sshwire.h"
#include "internal/base/base64.h"
#include "internal/base/strings.h"

namespace orvane::sshsig {

using base::Error;

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Reads the fields of one key algorithm (after its name). Returns false with
// r.error() set, or an Error for checks beyond the wire shape.
Error readKeyFields(std::string_view algo, WireReader& r, PublicKey* key);

// Sets *rest only on success, to the bytes after the last field. Leftovers are no error at this
// level: for a certified key they are the certificate's own fields, and parsePublicKey is the one
// that refuses them.
Error readKeyBody(std::string_view algo, std::string_view in, PublicKey* key,
                  std::string_view* rest) {
  // Every key body must have at least one field.
  if (in.empty()) return parseError();
  WireReader r(in, "");
  if (Error e = readKeyFields(algo, r, key)) return e;
  *rest = r.rest();
  return Error();
}

// Declared early because the two call each other: readKeyFields hands certificates over, and
// readCertFields comes back through readKeyBody for the inner key.
Error readCertFields(std::string_view underlying, WireReader& r, PublicKey* key);

Error readKeyFields(std::string_view algo, WireReader& r, PublicKey* key) {
  std::string_view a, b, c, d;
  if (algo == "ssh-rsa") {
    if (!r.mpint(&a) || !r.mpint(&b)) return r.error();
  } else if (algo == "ssh-dss") {
    if (!r.mpint(&a) || !r.mpint(&b) || !r.mpint(&c) || !r.mpint(&d)) return r.error();
  } else if (algo == "ecdsa-sha2-nistp256" || algo == "ecdsa-sha2-nistp384" ||
             algo == "ecdsa-sha2-nistp521") {
    if (!r.text("Curve", &a) || !r.bytes(&b)) return r.error();
    // The curve is named twice, in the algorithm and in this field, and both must agree:
    // "ecdsa-sha2-nistp256" less its 11-character prefix leaves "nistp256".
    if (a != algo.substr(std::string_view("ecdsa-sha2-").size())) {
      return Error::New("ssh: unsupported curve");
    }
  } else if (algo == "sk-ecdsa-sha2-nistp256@openssh.com") {
    if (!r.text("Curve", &a) || !r.bytes(&b) || !r.text("Application", &c)) return r.error();
    if (a != "nistp256") return Error::New("ssh: unsupported curve");
  } else if (algo == kEd25519 || algo == "sk-ssh-ed25519@openssh.com") {
    if (!r.bytes(&a)) return r.error();
    if (a.size() != 32) {
      return Error::New("invalid size " + std::to_string(a.size()) + " for Ed25519 public key");
    }
    if (algo != kEd25519 && !r.text("Application", &b)) return r.error();
    // Only the plain type fills ed25519. Security-key variants and certificates leave it empty, so
    // check the type before using it.
    if (algo == kEd25519) key->ed25519 = std::string(a);
  } else if (algo.size() > kCertSuffix.size() && algo.ends_with(kCertSuffix)) {
    std::string underlying(algo.substr(0, algo.size() - kCertSuffix.size()));
    if (underlying.starts_with("sk-ssh-ed25519") || underlying.starts_with("sk-ecdsa-sha2-nistp256")) {
      underlying += "@openssh.com";
    }
    return readCertFields(underlying, r, key);
  } else {
    return Error::New("ssh: unknown key algorithm: " + std::string(algo));
  }
  return Error();
}

// A certificate: nonce, the certified key's fields, then the certificate's
// own fields. The signing key inside must itself be a valid key.
Error readCertFields(std::string_view underlying, WireReader& r, PublicKey* key) {
  std::string_view nonce;
  if (!r.bytes(&nonce)) return r.error();
  PublicKey certified;
  std::string_view after;
  // The inner key carries no algorithm name of its own, so the name derived from the certificate's
  // selects its fields. The parsed values are dropped; this call checks them and finds where they
  // end.
  if (Error e = readKeyBody(underlying, r.takeRest(), &certified, &after)) return e;
  WireReader c(after, "");
  uint64_t serial = 0, validAfter = 0, validBefore = 0;
  uint32_t certType = 0;
  std::string_view keyID, principals, critical, extensions, reserved, signatureKey, signature;
  if (after.empty()) return parseError();
  if (!c.uint64(&serial) || !c.uint32(&certType) || !c.text("KeyId", &keyID) ||
      !c.bytes(&principals) || !c.uint64(&validAfter) || !c.uint64(&validBefore) ||
      !c.bytes(&critical) || !c.bytes(&extensions) || !c.bytes(&reserved) ||
      !c.bytes(&signatureKey) || !c.bytes(&signature)) {
    return c.error();
  }
  auto signer = parsePublicKey(signatureKey);
  if (!signer.ok()) return signer.error();
  (void)key;
  // takeRest emptied r, so it is set to what follows the certificate. Otherwise readKeyBody would
  // report nothing left over, and parsePublicKey would accept trailing bytes.
  r = WireReader(c.rest(), "");
  return Error();
}

std::string_view trimmedBytes(std::string_view s) {
  auto isSpace = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

size_t indexSpaceOrTab(std::string_view s) { return s.find_first_of(" \t"); }

// One "TYPE BASE64 [comment]" field list; the written type must match the
// key's own.
base::Result<PublicKey> parseKeyFields(std::string_view typeField, std::string_view in) {
  in = trimmedBytes(in);
  // Only the first word is base64; a comment after it is ignored.
  size_t i = indexSpaceOrTab(in);
  if (i == std::string_view::npos) i = in.size();
  auto blob = base::DecodeBase64Std(in.substr(0, i));
  if (!blob.ok()) return blob.error();
  auto key = parsePublicKey(*blob);
  if (!key.ok()) return key.error();
  if (key->type != typeField) {
    return Error::New("ssh: key type " + std::string(typeField) + " does not match the key's type " +
                      key->type);
  }
  return key;
}

}  // namespace

std::string PublicKey::authorizedKey() const { return type + " " + base::Base64Std(wire); }

base::Result<PublicKey> parsePublicKey(std::string_view wire) {
  WireReader r(wire, "");
  std::string_view algo;
  // The name is a view into wire, so wire must stay alive during the call; the returned key holds
  // its own copies.
  if (!r.bytes(&algo)) return shortRead();
  PublicKey key;
  key.type = std::string(algo);
  std::string_view rest;
  if (Error e = readKeyBody(algo, r.rest(), &key, &rest)) return e;
  if (!rest.empty()) return Error::New("ssh: trailing junk in public key");
  // Keeps the whole input, algorithm name included, so that authorizedKey can encode it again and
  // sameKey can compare it.
  key.wire = std::string(wire);
  return key;
}

base::Result<PublicKey> parseAuthorizedKeyText(std::string_view text) {
  Error lastErr;
  std::string_view in = text;
  while (!in.empty()) {
    std::string_view line = in;
    size_t nl = in.find('\n');
    if (nl != std::string_view::npos) {
      line = in.substr(0, nl);
      in.remove_prefix(nl + 1);
    } else {
      in = {};
    }
    if (size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = trimmedBytes(line);
    if (line.empty() || line[0] == '#') continue;
    size_t i = indexSpaceOrTab(line);
    if (i == std::string_view::npos) continue;
    auto key = parseKeyFields(line.substr(0, i), line.substr(i));
    if (key.ok()) return key;

    // Maybe an options field comes first: skip it, honouring quotes.
    bool inQuote = false;
    // Finds the end of the options: the first blank outside quotes, where a quote after a
    // backslash does not count. In `command="a b" ssh-ed25519 AAAA` the blank at 10 is quoted, so
    // the scan stops at 13 and the key type starts at 14.
    size_t j = 0;
    for (; j < line.size(); ++j) {
      char b = line[j];
      if (!inQuote && (b == ' ' || b == '\t')) break;
      if (b == '"' && (j == 0 || line[j - 1] != '\\')) inQuote = !inQuote;
    }
    while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
    if (j == line.size()) continue;
    std::string_view rest = line.substr(j);
    size_t k = indexSpaceOrTab(rest);
    if (k == std::string_view::npos) continue;
    key = parseKeyFields(rest.substr(0, k), rest.substr(k));
    if (key.ok()) return key;
    // A bad line does not end the search. The latest error from a second attempt is kept, and it
    // is reported only if no later line holds a key.
    lastErr = key.error();
  }
  if (lastErr) return Error::Wrap("ssh: no key found; last parsing error for ignored line: ", lastErr);
  return Error::New("ssh: no key found");
}

}  // namespace orvane::sshsig
