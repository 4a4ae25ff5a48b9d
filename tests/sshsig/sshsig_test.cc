// SSHSIG verification against signatures made by the real ssh-keygen, and
// small hand-built blobs for the malformed cases.
#include "cmd/sshsig-auth-plugin/sshsig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/sshsig-auth-plugin/sshwire.h"
#include "internal/base/base64.h"
#include "internal/base/process.h"
#include "tests/support/temp_dir.h"

namespace orvane::sshsig {
namespace {

// Checks signature verification and host key parsing by comparing results and exact error texts.
// One fixture runs ssh-keygen to create key files, sign messages and issue a certificate, so the
// inputs have the tool's own format. The other assembles the binary envelope field by field and
// signs it in process, which lets a test spoil one part and leave the rest well formed. Both kinds
// of input then go through the same calls: armored text to the verifier, authorized_keys lines to
// the parser. Key files are read back whole in binary, so comparisons include the final newline.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary directory with keys made by ssh-keygen.
class Keygen : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of keys and one directory. The empty
  // passphrase after -N lets later signing run without a prompt, and each key file is named after
  // its type, which is how sign() and pub() find it.
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<orvane::testing::TempDir>();
    dir_ = tmp_->path();
    for (const char* t : {"ed25519", "rsa", "ecdsa"}) {
      const std::vector<std::string> args = {"-q", "-t", t, "-N", "", "-C", "host@example", "-f", dir_ + "/" + t};
      ASSERT_EQ(keygen(args), "") << t;
    }
  }
  static void TearDownTestSuite() { tmp_.reset(); }

  // Runs ssh-keygen; "" or why it failed, with what it printed.
  static std::string keygen(const std::vector<std::string>& args) {
    base::RunOutput o = base::RunProcess(base::Context::Background(), "ssh-keygen", args);
    return o.error ? o.error.message() + ": " + o.out + o.err : "";
  }

  // Signs message with `ssh-keygen -Y sign` and returns the armoured text.
  static std::string sign(const std::string& keyType, const std::string& message,
                          const std::string& ns = "prove-sshd") {
    // Every call reuses this file name, so a signature has to be read back before the next call
    // replaces it.
    const std::string msg = dir_ + "/msg";
    // The stream is a temporary that closes at the end of this statement, so the message is on
    // disk before ssh-keygen opens it.
    std::ofstream(msg, std::ios::binary | std::ios::trunc) << message;
    // Without the removal, a signature left by an earlier call could be read back as this one's.
    std::remove((msg + ".sig").c_str());
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and this
    // one returns a string.
    EXPECT_EQ(keygen({"-q", "-Y", "sign", "-n", ns, "-f", dir_ + "/" + keyType, msg}), "");
    return slurp(msg + ".sig");
  }
  static std::string pub(const std::string& keyType) { return slurp(dir_ + "/" + keyType + ".pub"); }

  static std::unique_ptr<orvane::testing::TempDir> tmp_;
  static std::string dir_;
};
std::unique_ptr<orvane::testing::TempDir> Keygen::tmp_;
std::string Keygen::dir_;

TEST_F(Keygen, AcceptsOnlyTheExactMessageInTheExactNamespace) {
  const std::string message = "bind-secret-0123";
  const std::string sig = sign("ed25519", message);
  auto key = verifySSHSig(sig, kNamespace, message);
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto host = parseEd25519AuthorizedKey(pub("ed25519"));
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_TRUE(sameKey(*key, *host));
  // authorizedKey() yields the type and base64 only; adding the comment given to -C and a newline
  // must rebuild the .pub file byte for byte.
  EXPECT_EQ(key->authorizedKey() + " host@example\n", pub("ed25519"));

  // This signature is genuine but covers one more byte, so a verifier that trimmed the message
  // would wrongly accept it.
  EXPECT_EQ(verifySSHSig(sign("ed25519", message + "\n"), kNamespace, message).error().message(),
            "signature: ssh: signature did not verify");
  EXPECT_EQ(verifySSHSig(sig, "other", message).error().message(),
            "signature: namespace \"prove-sshd\", want \"other\"");
  // The RSA and ECDSA signatures are valid for this message and namespace, so the key type alone
  // is the ground for refusal.
  EXPECT_EQ(verifySSHSig(sign("rsa", message), kNamespace, message).error().message(),
            "signature: key type ssh-rsa: only ssh-ed25519 is accepted");
  EXPECT_EQ(verifySSHSig(sign("ecdsa", message), kNamespace, message).error().message(),
            "signature: key type ecdsa-sha2-nistp256: only ssh-ed25519 is accepted");

  // Any line length, CR LF line ends, surrounding white space.
  std::string blob = *dearmorSSHSig(sig);
  std::string body = base::Base64Std(blob);
  std::string rewrapped = "\r\n  -----BEGIN SSH SIGNATURE-----\r\n";
  // 17 is not a multiple of 4, so the line breaks fall inside base64 groups: the first line ends
  // one character into its fifth group. Decoding line by line would fail; the breaks have to be
  // dropped first.
  for (size_t i = 0; i < body.size(); i += 17) rewrapped += body.substr(i, 17) + "\r\n";
  rewrapped += "-----END SSH SIGNATURE-----\n\t";
  EXPECT_TRUE(verifySSHSig(rewrapped, kNamespace, message).ok());
  EXPECT_EQ(verifySSHSig("x" + sig, kNamespace, message).error().message(),
            "signature: not an armored SSH SIGNATURE");
  EXPECT_EQ(verifySSHSig(sig + "x", kNamespace, message).error().message(),
            "signature: not an armored SSH SIGNATURE");
}

TEST_F(Keygen, HostKeys) {
  auto withOptions = parseEd25519AuthorizedKey(
      "# comment\n\nfrom=\"10.0.0.1,10.0.0.2\",no-pty " + pub("ed25519"));
  ASSERT_TRUE(withOptions.ok()) << withOptions.error().message();
  EXPECT_TRUE(sameKey(*withOptions, *parseEd25519AuthorizedKey(pub("ed25519"))));
  // A different well-formed key of the same type must compare unequal, which shows that sameKey
  // looks beyond the type name.
  EXPECT_FALSE(sameKey(*withOptions, *parseEd25519AuthorizedKey(
                                         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvD"
                                         "XNlMhV3HeJDpjrASKGLWdop")));
  EXPECT_EQ(parseEd25519AuthorizedKey(pub("rsa")).error().message(),
            "host key type ssh-rsa: only ssh-ed25519 is accepted");
  EXPECT_EQ(parseEd25519AuthorizedKey("").error().message(), "host key: ssh: no key found");
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the wording
  // of the inner parse error open.
  EXPECT_EQ(parseEd25519AuthorizedKey("ssh-ed25519 !!!! c").error().message().rfind(
                "host key: ssh: no key found; last parsing error for ignored line: ", 0),
            0u);

  // An ed25519 certificate signed by the ed25519 key.
  std::filesystem::copy_file(dir_ + "/ed25519.pub", dir_ + "/cert-subject.pub");
  // ssh-keygen writes the certificate beside its input with -cert.pub in the name. The certificate
  // contains a plain ed25519 key, yet it carries a type name of its own and must be refused by
  // that name.
  ASSERT_EQ(keygen({"-q", "-s", dir_ + "/ed25519", "-I", "id", "-h", dir_ + "/cert-subject.pub"}), "");
  EXPECT_EQ(parseEd25519AuthorizedKey(slurp(dir_ + "/cert-subject-cert.pub")).error().message(),
            "host key type ssh-ed25519-cert-v01@openssh.com: only ssh-ed25519 is accepted");
}

// Builds SSHSIG blobs by hand and signs them with a fixed ed25519 key.
class Blobs : public ::testing::Test {
 protected:
  // The seed is fixed and Ed25519 signing is deterministic, so every run builds identical blobs.
  // pub_ holds the key in SSH wire form, the type string followed by the 32 key bytes.
  void SetUp() override {
    unsigned char seed[32] = {};
    pkey_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char pubBytes[32];
    size_t n = sizeof pubBytes;
    EVP_PKEY_get_raw_public_key(pkey_, pubBytes, &n);
    pub_ = keyWire("ssh-ed25519", std::string(reinterpret_cast<char*>(pubBytes), n));
  }
  void TearDown() override { EVP_PKEY_free(pkey_); }

  // extra is appended raw, without a length prefix, so a caller can pass an already encoded field
  // or plain junk.
  static std::string keyWire(const std::string& type, const std::string& key,
                             const std::string& extra = "") {
    std::string w;
    appendString(w, type);
    appendString(w, key);
    return w + extra;
  }

  std::string ed25519Sign(const std::string& data) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument must be null and the data must go through
    // the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<char*>(sig), n);
  }

  // The defaults describe an acceptable envelope, so a test sets only the field it wants wrong.
  struct Envelope {
    uint32_t version = 1;
    std::string publicKey;
    std::string ns = "prove-sshd";
    std::string reserved;
    std::string hash = "sha512";
    std::string trailing;  // after the signature field
  };

  // The signed data covers the namespace, reserved field, hash name and message digest, but not
  // the version or public key. The digest is SHA-512 whatever e.hash says, and pkey_ signs even
  // when e.publicKey names another key.
  std::string blob(const Envelope& e, const std::string& message) {
    std::string h(SHA512_DIGEST_LENGTH, '\0');
    SHA512(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(h.data()));
    std::string signedData = "SSHSIG";
    appendString(signedData, e.ns);
    appendString(signedData, e.reserved);
    appendString(signedData, e.hash);
    appendString(signedData, h);
    std::string sig;
    appendString(sig, "ssh-ed25519");
    appendString(sig, ed25519Sign(signedData));
    std::string b = "SSHSIG";
    // The version is four bytes, most significant first: 2 becomes 00 00 00 02.
    b += {char(e.version >> 24), char(e.version >> 16), char(e.version >> 8), char(e.version)};
    appendString(b, e.publicKey.empty() ? pub_ : e.publicKey);
    appendString(b, e.ns);
    appendString(b, e.reserved);
    appendString(b, e.hash);
    appendString(b, sig);
    return b + e.trailing;
  }

  static std::string armor(const std::string& b) {
    return "-----BEGIN SSH SIGNATURE-----\n" + base::Base64Std(b) + "\n-----END SSH SIGNATURE-----\n";
  }

  EVP_PKEY* pkey_ = nullptr;
  std::string pub_;
};

TEST_F(Blobs, MalformedEnvelopes) {
  const std::string msg = "challenge";
  // The unchanged envelope has to pass first; otherwise the cases below could fail for a reason
  // they all share.
  ASSERT_TRUE(verifySSHSig(armor(blob({}, msg)), kNamespace, msg).ok());
  std::string good = blob({}, msg);
  struct Case {
    std::string name;
    std::string armored;
    std::string want;
  };
  Envelope v2;
  v2.version = 2;
  Envelope upper;
  upper.hash = "SHA256";
  Envelope extra;
  extra.trailing = "x";
  // A security key's wire form has a third field, the application string. It is encoded in full
  // here, so the key parses and is then refused for its type.
  Envelope sk;
  sk.publicKey = keyWire("sk-ssh-ed25519@openssh.com", std::string(32, 'k'), [] {
    std::string app;
    appendString(app, "ssh:");
    return app;
  }());
  Envelope shortKey;
  shortKey.publicKey = keyWire("ssh-ed25519", std::string(31, 'k'));
  // The extra byte lies inside the length-prefixed key field, so the envelope itself still parses
  // and only the key parser sees the junk.
  Envelope junkKey;
  junkKey.publicKey = pub_ + "j";
  Envelope unknownKey;
  unknownKey.publicKey = keyWire("ssh-foo", "k");
  const std::string begin = "-----BEGIN SSH SIGNATURE-----";
  const std::string end = "-----END SSH SIGNATURE-----";
  // Each expected text pins the stage that rejects the input. "version cut" passes an explicit
  // length because the string contains zero bytes, and leaves two of the four version bytes.
  // "namespace cut" keeps the magic (6), version (4), key length (4), key (51) and 5 more bytes,
  // 70 in all: the namespace's length, which announces 10, and just one of its characters.
  const std::vector<Case> cases = {
      {"version 2", armor(blob(v2, msg)), "signature: version 2, want 1"},
      {"upper-case hash", armor(blob(upper, msg)), "signature: hash algorithm \"SHA256\""},
      {"extra byte", armor(blob(extra, msg)), "signature: ssh: parse error in message type 0"},
      {"security key", armor(blob(sk, msg)),
       "signature: key type sk-ssh-ed25519@openssh.com: only ssh-ed25519 is accepted"},
      {"short ed25519 key", armor(blob(shortKey, msg)),
       "signature: public key: invalid size 31 for Ed25519 public key"},
      {"junk after key", armor(blob(junkKey, msg)),
       "signature: public key: ssh: trailing junk in public key"},
      {"unknown key", armor(blob(unknownKey, msg)),
       "signature: public key: ssh: unknown key algorithm: ssh-foo"},
      {"empty body", begin + end, "signature: missing SSHSIG magic"},
      {"overlapping markers", "-----BEGIN SSH SIGNATURE-----END SSH SIGNATURE-----",
       "signature: not an armored SSH SIGNATURE"},
      {"bad base64", begin + "AAAA!AAA" + end,
       "signature: illegal base64 data at input byte 4"},
      {"magic only", armor("SSHSIG"), "signature: ssh: parse error in message type 0"},
      {"version cut", armor(std::string("SSHSIG\0\0", 8)), "signature: ssh: short read"},
      {"namespace cut", armor(good.substr(0, 6 + 4 + 4 + pub_.size() + 5)),
       "signature: ssh: unmarshal error for field Namespace of type sshsigEnvelope"},
      {"no magic", armor("SSHSI"), "signature: missing SSHSIG magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifySSHSig(c.armored, kNamespace, msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Overlapping markers of every length between 51 and 55 characters.
  for (size_t overlap = 1; overlap <= 5; ++overlap) {
    // The markers are 29 and 27 characters long, so text shorter than 56 can start with one and
    // end with the other only if they share dashes. With overlap 1 the middle has nine dashes, and
    // each marker claims five of them.
    std::string t = begin.substr(0, begin.size() - overlap) + end;
    EXPECT_EQ(dearmorSSHSig(t).error().message(), "signature: not an armored SSH SIGNATURE") << t;
  }
}

}  // namespace
}  // namespace orvane::sshsig
