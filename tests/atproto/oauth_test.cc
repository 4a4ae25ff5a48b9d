// The OAuth client against a local TLS server standing in for a user's
// authorization server (reached as a trusted host with the test CA). Every
// JWS the client makes is taken apart and its ES256 signature checked with
// OpenSSL against the public key it claims.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/base64.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/guarded.h"
#include "tests/support/test_server.h"

namespace orvane::atproto {
namespace {

using base::Context;
using OrderedJSON = nlohmann::ordered_json;
using base::json::Value;
using orvane::testing::Guarded;
using testing::FakeResolver;
using orvane::testing::HTTPResponse;
using orvane::testing::HTTPRequest;
using orvane::testing::TestCA;
using orvane::testing::TestServer;

// Exercises the OAuth client from single signatures up to whole token, revocation and pushed
// authorization requests, and checks what really goes over the wire. The first tests need no
// server: they make keys, proofs, assertions and errors and read them back through the decoding
// and checking helpers. The later ones use a fixture where a test queues answers, calls the
// client, then inspects the recorded requests with the same helpers. Clients of one test share a
// nonce map, and a changed configuration reaches the fetcher only once it is remade. The clock is
// fixed, so time claims can be compared exactly.
constexpr int64_t kNow = 1700000000;
constexpr char kClientID[] = "https://client.example/client-metadata.json";
constexpr char kIssuer[] = "https://auth.example";
constexpr char kTokenURL[] = "https://auth.example/oauth/token";
constexpr char kAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// ---- taking a compact JWS apart ----

struct DecodedJWS {
  // The ordered type keeps members as they stand in the text, so the tests can check their order
  // and not just their presence.
  OrderedJSON header;
  OrderedJSON claims;
  // A signature covers the encoded text as sent, so this is cut from the original. Encoding the
  // parsed JSON again could give other bytes.
  std::string input;  // header "." payload
  std::string sig;    // raw signature bytes
};

// Splits at the two dots and decodes the three parts. The fatal gtest macros need a void function,
// so problems are recorded with EXPECT and an empty result is returned. Its empty signature then
// fails the size check in verifyES256.
DecodedJWS decodeJWS(const std::string& compact) {
  DecodedJWS out;
  size_t a = compact.find('.');
  // With no dot at all, a is npos and a + 1 wraps to 0. The search then covers the whole text
  // again and finds nothing, so b is npos too.
  size_t b = compact.find('.', a + 1);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_EQ(compact.find('.', b + 1), std::string::npos);
  if (a == std::string::npos || b == std::string::npos) return out;
  auto h = base::DecodeBase64RawURL(compact.substr(0, a));
  // For "aa.bbb.cc" a is 2 and b is 6, so the payload is the 3 characters from position 3.
  auto c = base::DecodeBase64RawURL(compact.substr(a + 1, b - a - 1));
  auto s = base::DecodeBase64RawURL(compact.substr(b + 1));
  EXPECT_TRUE(h.ok() && c.ok() && s.ok()) << compact;
  if (!h.ok() || !c.ok() || !s.ok()) return out;
  out.header = OrderedJSON::parse(*h);
  out.claims = OrderedJSON::parse(*c);
  // Up to but without the second dot: "aa.bbb" in the example above.
  out.input = compact.substr(0, b);
  out.sig = *s;
  return out;
}

// Reads a JWK given as text and fails the test if the key holds a private part, so each use also
// checks that no private key was published.
ECKey publicKeyOf(const std::string& jwkText) {
  auto v = base::json::Parse(jwkText);
  EXPECT_TRUE(v.ok());
  auto k = ECKey::fromJWK(*v);
  EXPECT_TRUE(k.ok()) << k.error().message();
  EXPECT_FALSE(k->hasPrivate());
  return *k;
}

// ES256 verification with OpenSSL: the JWS r || s turned into DER.
bool verifyES256(const ECKey& pub, const DecodedJWS& j) {
  // A JWS carries r and s as two 32-byte big-endian numbers, padded with leading zeros. A DER
  // signature, which has a variable length, is refused here.
  if (j.sig.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(j.sig.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // set0 hands both numbers over to sig, so ECDSA_SIG_free releases them and they must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself. It belongs to this function and goes back
  // through OPENSSL_free below.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // OpenSSL gives 1 for a match, 0 for a mismatch and may give a negative number on error, so the
  // results are compared with 1 and not used as truth values. The SHA-256 digest of the input is
  // computed inside the call.
  bool ok = derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub.pkey()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(j.input.data()), j.input.size()) == 1;
  // Failures fall through to here instead of returning early, so the context and the buffer are
  // released on both outcomes.
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// Lists member names in document order. Comparing the list with an expected one catches a missing,
// an extra and a misplaced member at once.
std::vector<std::string> keysOf(const OrderedJSON& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// A DPoP proof: header, signature by the key in its header, and that key
// being the DPoP key.
DecodedJWS checkProof(const std::string& compact, const PrivateJWK& dpop) {
  DecodedJWS j = decodeJWS(compact);
  // The list is exact: a kid in a proof's header would fail, because the key itself is embedded
  // instead.
  EXPECT_EQ(keysOf(j.header), (std::vector<std::string>{"typ", "alg", "jwk"}));
  EXPECT_EQ(j.header.value("typ", ""), "dpop+jwt");
  EXPECT_EQ(j.header.value("alg", ""), "ES256");
  const OrderedJSON jwk = j.header.value("jwk", OrderedJSON::object());
  // Being exact, this also rules out a private d member in the key that is sent along.
  EXPECT_EQ(keysOf(jwk), (std::vector<std::string>{"kty", "crv", "x", "y", "alg", "use"}));
  EXPECT_EQ(jwk.value("kty", ""), "EC");
  EXPECT_EQ(jwk.value("crv", ""), "P-256");
  EXPECT_EQ(jwk.value("x", ""), dpop.key.x());
  EXPECT_EQ(jwk.value("y", ""), dpop.key.y());
  EXPECT_EQ(jwk.value("alg", ""), "ES256");
  EXPECT_EQ(jwk.value("use", ""), "sig");
  // The signature is checked with the key from the header, while x and y above tie that key to the
  // DPoP key. Either check alone would accept a proof that is signed by the wrong key or not
  // properly signed at all.
  EXPECT_TRUE(verifyES256(publicKeyOf(jwk.dump()), j)) << compact;
  EXPECT_FALSE(j.claims.contains("exp"));
  return j;
}

// A client assertion: header alg + kid only, signed by the client key of
// that kid.
DecodedJWS checkAssertion(const std::string& compact, const ConfigEntry& cfg) {
  DecodedJWS j = decodeJWS(compact);
  EXPECT_EQ(keysOf(j.header), (std::vector<std::string>{"alg", "kid"}));
  EXPECT_EQ(j.header.value("alg", ""), "ES256");
  std::string kid = j.header.value("kid", "");
  // The signer is looked up by kid in the given configuration, so callers must pass one that still
  // holds the key. A test that drops a key has to keep an earlier copy for this check.
  const ClientKey* signer = nullptr;
  for (const ClientKey& k : cfg.Keys) {
    if (k.KID == kid) signer = &k;
  }
  EXPECT_NE(signer, nullptr) << kid;
  if (signer != nullptr) {
    // The public half is derived from the configured key and not taken from the assertion, whose
    // header names only the kid.
    EXPECT_TRUE(verifyES256(publicKeyOf(base::json::Compact(*publicJWK(*signer))), j));
  }
  EXPECT_EQ(keysOf(j.claims), (std::vector<std::string>{"iss", "sub", "aud", "jti", "iat", "exp"}));
  EXPECT_EQ(j.claims.value("iss", ""), cfg.ClientID);
  EXPECT_EQ(j.claims.value("sub", ""), cfg.ClientID);
  // 16 random bytes are 128 bits, which take 22 base64url characters of 6 bits without padding.
  EXPECT_EQ(j.claims.value("jti", "").size(), 22u);
  // An assertion lives for 60 seconds from its issue time.
  EXPECT_EQ(j.claims.value("exp", int64_t{0}), j.claims.value("iat", int64_t{0}) + 60);
  return j;
}

// Makes a configuration with two signing keys. Tests rely on the order: Keys[0] is the current key
// and Keys[1] the retired one.
ConfigEntry keyedConfig() {
  ConfigEntry cfg;
  cfg.ClientID = kClientID;
  auto current = newClientKey(base::SysTime{});
  auto retired = newClientKey(base::SysTime{});
  EXPECT_TRUE(current.ok() && retired.ok());
  // One hour after the epoch is long before kNow, so by the test clock this key has been retired
  // for years.
  retired->RetiredAt = base::SysTime{} + std::chrono::hours(1);
  cfg.Keys = {*current, *retired};
  return cfg;
}

// ---- signing, keys and values without a server ----

TEST(OAuthJWS, SignaturesVerifyAgainstThePublicKey) {
  auto key = newDPoPKey();
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->kid.empty());
  EXPECT_EQ(key->alg, "ES256");
  EXPECT_EQ(key->use, "sig");
  // The same key under a kid, so that the two header forms can be compared on one key pair.
  PrivateJWK named = *key;
  named.kid = "k1";
  // Many signatures, so that r or s with leading zero bytes is met too.
  for (int i = 0; i < 64; ++i) {
    const Value claims = Value::Object({{"i", Value::Integer(i)}, {"text", Value::String("a<b>&c")}});
    // An empty typ leaves the member out: the header checked below has only alg and jwk.
    auto embedded = signJWT(*key, JWSHeader{.embedJWK = true, .typ = {}}, claims);
    ASSERT_TRUE(embedded.ok()) << embedded.error().message();
    DecodedJWS e = decodeJWS(*embedded);
    EXPECT_EQ(keysOf(e.header), (std::vector<std::string>{"alg", "jwk"}));
    // Compared as parsed JSON, where escaped and plain characters are equal. The exact text is
    // checked after the loop.
    EXPECT_EQ(e.claims, OrderedJSON::parse(base::json::Compact(claims)));
    EXPECT_TRUE(verifyES256(publicKeyOf(e.header["jwk"].dump()), e));

    auto kidded = signJWT(named, JWSHeader{}, claims);
    ASSERT_TRUE(kidded.ok());
    DecodedJWS k = decodeJWS(*kidded);
    EXPECT_EQ(k.header, (OrderedJSON{{"alg", "ES256"}, {"kid", "k1"}}));
    // This header carries no key, so the public key is rebuilt from the original's coordinates.
    EXPECT_TRUE(verifyES256(publicKeyOf(OrderedJSON{{"crv", "P-256"}, {"x", key->key.x()}, {"y", key->key.y()}}.dump()), k));
    // One extra byte in the signed text must break the signature. This also shows that the
    // verifier can say no, which gives the positive checks their worth.
    DecodedJWS tampered = k;
    tampered.input += "x";
    EXPECT_FALSE(verifyES256(publicKeyOf(e.header["jwk"].dump()), tampered));
  }
  // Go's escapes in the payload.
  auto s = signJWT(*key, JWSHeader{}, Value::Object({{"t", Value::String("<&>")}}));
  ASSERT_TRUE(s.ok());
  // Takes the text between the first and the last dot and compares it raw, because parsing would
  // turn the escapes back into characters and hide them.
  EXPECT_EQ(*base::DecodeBase64RawURL(s->substr(s->find('.') + 1, s->rfind('.') - s->find('.') - 1)),
            R"({"t":"\u003c\u0026\u003e"})");
  // No kid on the key: no kid member.
  EXPECT_EQ(decodeJWS(*signJWT(*key, JWSHeader{}, Value::Object())).header, (OrderedJSON{{"alg", "ES256"}}));
  // A key without its private part cannot sign; claims are an object.
  EXPECT_FALSE(signJWT(PrivateJWK{}, JWSHeader{}, Value::Object()).ok());
  EXPECT_FALSE(signJWT(*key, JWSHeader{}, Value::Array()).ok());
}

// The copies of a key share what it made ready for signing: copies read
// back from the stored JWK, as sessions hold it, signing from several
// threads at once all give signatures that verify.
TEST(OAuthJWS, CopiesOfOneKeySignAtOnce) {
  auto made = newDPoPKey();
  ASSERT_TRUE(made.ok());
  // Goes through the private JWK form and back, so the threads sign with a key that was read and
  // not with the freshly made one.
  auto stored = decodePrivateJWK(made->privateValue());
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  const ECKey pub = publicKeyOf(OrderedJSON{{"crv", "P-256"}, {"x", made->key.x()}, {"y", made->key.y()}}.dump());
  constexpr int kThreads = 8;
  constexpr int kEach = 16;
  // Sized before any thread starts and not resized afterwards. Each thread appends only to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> byThread(kThreads);
  {
    // The jthreads join when this vector is destroyed at the closing brace. The results may be
    // read only after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while threads run. Each thread
      // gets its own copy of the key object.
      threads.emplace_back([&, t, copy = *stored] {
        for (int i = 0; i < kEach; ++i) {
          auto jws = signJWT(copy, JWSHeader{}, Value::Object({{"t", Value::Integer(t)}, {"i", Value::Integer(i)}}));
          // A failed signature is kept as an empty text. The count still comes to 16, and
          // decodeJWS reports the failure later on the main thread.
          byThread[t].push_back(jws.ok() ? *jws : "");
        }
      });
    }
  }
  for (const auto& texts : byThread) {
    ASSERT_EQ(texts.size(), static_cast<size_t>(kEach));
    for (const auto& text : texts) EXPECT_TRUE(verifyES256(pub, decodeJWS(text))) << text;
  }
}

TEST(OAuthJWS, RandomTokensAndDigests) {
  // Pairs of byte count and text length. Without padding the length is the bit count divided by 6,
  // rounded up: 16 bytes give 128 / 6, so 22, 32 give 43, and 48 give exactly 64.
  for (auto [n, len] : std::vector<std::pair<size_t, size_t>>{{16, 22}, {32, 43}, {48, 64}}) {
    auto a = randomToken(n);
    auto b = randomToken(n);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), len);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base::DecodeBase64RawURL(*a)->size(), n);
  }
  // RFC 7636 appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // This digest's text contains both - and _, so it tells the URL alphabet from the standard one,
  // and it has no = at the end.
  EXPECT_EQ(sha256B64URL("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(OAuthJWS, DPoPProofClaims) {
  auto key = newDPoPKey();
  ASSERT_TRUE(key.ok());
  struct Case {
    std::string method, url, nonce, accessToken;
    std::string htm, htu;
  };
  // The method comes out in upper case. The URL loses its query and fragment, even an empty query
  // as in the second case, but keeps its port and its percent escapes as written.
  const std::vector<Case> cases = {
      {"post", "https://auth.example/oauth/token?x=1&y=2#frag", "", "", "POST", "https://auth.example/oauth/token"},
      {"GET", "https://pds.example:8443/xrpc/com.atproto.server.getSession?", "n-1", "at-1", "GET",
       "https://pds.example:8443/xrpc/com.atproto.server.getSession"},
      {"Get", "http://localhost:2583/a%20b/c#x", "", "tok", "GET", "http://localhost:2583/a%20b/c"},
  };
  std::set<std::string> jtis;
  for (const Case& c : cases) {
    auto proof = dpopProof(*key, c.method, c.url, c.nonce, c.accessToken, kNow);
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    DecodedJWS j = checkProof(*proof, *key);
    // nonce and ath are present only when there is something to put in them, and then in this
    // order after the four fixed claims.
    std::vector<std::string> want = {"jti", "htm", "htu", "iat"};
    if (!c.nonce.empty()) want.push_back("nonce");
    if (!c.accessToken.empty()) want.push_back("ath");
    EXPECT_EQ(keysOf(j.claims), want) << c.url;
    EXPECT_EQ(j.claims["htm"], c.htm);
    EXPECT_EQ(j.claims["htu"], c.htu);
    EXPECT_EQ(j.claims["iat"], kNow);
    EXPECT_EQ(j.claims["jti"].get<std::string>().size(), 22u);
    jtis.insert(j.claims["jti"].get<std::string>());
    EXPECT_EQ(j.claims.value("nonce", ""), c.nonce);
    // ath is the base64url SHA-256 of the access token, so the proof is bound to the token without
    // containing it.
    EXPECT_EQ(j.claims.value("ath", ""), c.accessToken.empty() ? "" : sha256B64URL(c.accessToken));
  }
  // A set drops duplicates, so equal sizes mean that no two proofs shared a jti.
  EXPECT_EQ(jtis.size(), cases.size());
  // The host contains a space, so the URL cannot be parsed and no proof is made.
  EXPECT_FALSE(dpopProof(*key, "POST", "http://a b/", "", "", kNow).ok());
  // Go's escapes in the claims; the header's exact text.
  auto escaped = dpopProof(*key, "GET", "https://pds.example/a?b", "n<&>\"", "", kNow);
  ASSERT_TRUE(escaped.ok());
  const size_t dot1 = escaped->find('.'), dot2 = escaped->rfind('.');
  const auto claims = base::DecodeBase64RawURL(escaped->substr(dot1 + 1, dot2 - dot1 - 1));
  ASSERT_TRUE(claims.ok());
  // The claims begin with a random jti, so a fixed stretch is searched for instead of comparing
  // the whole text. It also pins the order htu, iat, nonce.
  EXPECT_NE(claims->find(R"("htu":"https://pds.example/a","iat":)" + std::to_string(kNow) +
                         R"(,"nonce":"n\u003c\u0026\u003e\""})"),
            std::string::npos)
      << *claims;
  // Nothing in the header is random beyond the key's coordinates, so here the whole text can be
  // compared.
  EXPECT_EQ(*base::DecodeBase64RawURL(escaped->substr(0, dot1)),
            R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC","crv":"P-256","x":")" + key->key.x() +
                R"(","y":")" + key->key.y() + R"(","alg":"ES256","use":"sig"}})");
}

TEST(OAuthJWS, ClientAssertionKeyChoice) {
  ConfigEntry cfg = keyedConfig();
  const std::string current = cfg.Keys[0].KID;
  const std::string retired = cfg.Keys[1].KID;
  ConfigEntry dropped = cfg;  // the retired key has left the configuration
  dropped.Keys.pop_back();
  ConfigEntry waiting = cfg;  // a key rotated in that does not sign yet
  auto fresh = newClientKey(base::SysTime(std::chrono::seconds(kNow)));
  ASSERT_TRUE(fresh.ok());
  // One second after the test clock, so the key is still waiting at kNow.
  fresh->ActivatesAt = base::SysTime(std::chrono::seconds(kNow + 1));
  // Put in front on purpose: taking the first key of the list would now pick one that is not
  // active yet.
  waiting.Keys.insert(waiting.Keys.begin(), *fresh);
  struct Case {
    const ConfigEntry* cfg;
    std::string ask;
    std::string want;
  };
  // Without a kid the key that is active now signs. A kid that is still configured is honoured,
  // even when its key is retired or waiting. A kid that is not found falls back to the current
  // key.
  const std::vector<Case> cases = {
      {&cfg, "", current},
      {&cfg, current, current},
      {&cfg, retired, retired},
      {&cfg, "no-such-kid", current},
      {&dropped, retired, current},
      {&waiting, "", current},
      {&waiting, retired, retired},
      {&waiting, fresh->KID, fresh->KID},
  };
  for (const Case& c : cases) {
    auto a = clientAssertion(oauthOptions(*c.cfg), kIssuer, c.ask, kNow);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->kid, c.want) << c.ask;
    DecodedJWS j = checkAssertion(a->jws, *c.cfg);
    EXPECT_EQ(j.header["kid"], c.want);
    EXPECT_EQ(j.claims["aud"], kIssuer);
    EXPECT_EQ(j.claims["iat"], kNow);
    EXPECT_EQ(j.claims["exp"], kNow + 60);
  }
  // Two assertions with equal inputs and equal time must still differ in jti.
  EXPECT_NE(decodeJWS(clientAssertion(oauthOptions(cfg), kIssuer, "", kNow)->jws).claims["jti"],
            decodeJWS(clientAssertion(oauthOptions(cfg), kIssuer, "", kNow)->jws).claims["jti"]);
  ConfigEntry none;
  none.ClientID = kClientID;
  // With no key configured there is nothing to sign with, and that is an error, not an unsigned
  // assertion.
  EXPECT_FALSE(clientAssertion(oauthOptions(none), kIssuer, "", kNow).ok());
}

TEST(OAuthError, Text) {
  struct Case {
    OAuthError e;
    std::string want;
  };
  auto make = [](int s, std::string c, std::string d) {
    OAuthError e;
    e.Status = s;
    e.Code = std::move(c);
    e.Description = std::move(d);
    return e;
  };
  // Empty parts drop out together with their separators: a code follows the status after a space,
  // a description follows after a colon, with or without a code.
  const std::vector<Case> cases = {
      {make(401, "", ""), "authorization server answered 401"},
      {make(400, "invalid_grant", ""), "authorization server answered 400 invalid_grant"},
      {make(400, "invalid_grant", "Invalid code"), "authorization server answered 400 invalid_grant: Invalid code"},
      {make(500, "", "boom"), "authorization server answered 500: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.text(), c.want);
    base::Error err = makeOAuthError(c.e);
    EXPECT_EQ(err.message(), c.want);
    // Wrapping puts a prefix before the message but keeps the typed error reachable, so callers
    // can still branch on status and code.
    base::Error wrapped = base::Error::Wrap("token request: ", err);
    ASSERT_NE(wrapped.As<OAuthError>(), nullptr);
    EXPECT_EQ(wrapped.As<OAuthError>()->Status, c.e.Status);
    EXPECT_EQ(wrapped.As<OAuthError>()->Code, c.e.Code);
  }
}

// ---- against a stand-in authorization server ----

HTTPResponse answer(int status, std::string body, std::string nonce = "") {
  HTTPResponse r = HTTPResponse::json(std::move(body));
  r.status = status;
  // The header is left out for an empty nonce, so a test can also script a server that sends none.
  if (!nonce.empty()) r.headers.emplace_back("DPoP-Nonce", std::move(nonce));
  return r;
}

// Changes the status of a ready-made response. It serves bodies that are not JSON, which answer()
// cannot make.
HTTPResponse withStatus(HTTPResponse r, int status) {
  r.status = status;
  return r;
}

// Gives each test its own CA, keys, nonce map and TLS server for auth.example. gtest builds a new
// object for every test, so queued answers, nonces and recorded requests do not carry over between
// tests, though they do between the cases inside one.
class OAuthServer : public ::testing::Test {
 protected:
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  ConfigEntry cfg = keyedConfig();
  std::unique_ptr<Fetcher> f;
  PrivateJWK dpop = *newDPoPKey();
  // Clients point to this one map, so a nonce learnt by one call is there for the next.
  NonceMap nonces;

  // Guarded because the server answers on another thread while the test is waiting in the client
  // call.
  Guarded<std::deque<HTTPResponse>> replies;  // answered in order; then 500
  // Declared after the replies, so that it stops before they go.
  TestServer auth{{.dnsNames = {"auth.example"}, .ca = ca}};

  void SetUp() override {
    // URLs keep the name auth.example, which the certificate is made for, while the connection
    // goes to the port the server really got.
    cfg.TrustedHosts = {{"auth.example", auth.hostport()}};
    cfg.TrustedCAPEM = ca->certPEM();
    remakeFetcher();
    // The three paths draw from one queue: answers go out in order of arrival, whichever endpoint
    // is called.
    for (const char* path : {"/oauth/token", "/oauth/par", "/oauth/revoke"}) {
      auth.handle(path, [this](const HTTPRequest&) {
        return replies.with([](std::deque<HTTPResponse>& rs) {
          // An unplanned extra request gets a 500, so it shows up as an error as well as in the
          // request count.
          if (rs.empty()) return HTTPResponse::withStatus(500);
          HTTPResponse r = std::move(rs.front());
          rs.pop_front();
          return r;
        });
      });
    }
  }
  // Builds the fetcher from cfg as it stands now, so it must be called after each change to cfg.
  // The old fetcher is destroyed, and a client made earlier would be left with a dangling pointer.
  void remakeFetcher() {
    auto made = newFetcher(fetchOptions(cfg), resolver);
    ASSERT_TRUE(made.ok()) << made.error().message();
    f = std::make_unique<Fetcher>(std::move(*made));
  }
  // Replaces the whole queue, so answers left over from an earlier case are dropped.
  void script(std::vector<HTTPResponse> rs) { replies.set(std::deque<HTTPResponse>(rs.begin(), rs.end())); }
  // Builds a client from the current cfg, fetcher and nonce map. It borrows the last two by
  // pointer, so it must not outlive the fixture. kid names the client key a session was started
  // with, and the default leaves the choice to the client.
  OAuthClient client(std::string kid = "") {
    OAuthClient c;
    c.f = f.get();
    c.options = oauthOptions(cfg);
    c.issuer = kIssuer;
    c.dpop = dpop;
    c.nonces = &nonces;
    c.clientKeyKID = std::move(kid);
    // Fixes the time for iat and for the choice of the signing key.
    c.now = [] { return base::SysTime(std::chrono::seconds(kNow)); };
    return c;
  }
  // The form of a request, in body order.
  static net::FormValues formOf(const HTTPRequest& r) { return net::parseQuery(r.body); }
  // Returns the first value of that name. A missing field and an empty one both give "", so tests
  // that care about presence look at formOf instead.
  static std::string field(const HTTPRequest& r, const std::string& key) {
    for (const auto& [k, v] : formOf(r)) {
      if (k == key) return v;
    }
    return "";
  }
};

TEST_F(OAuthServer, RequestShape) {
  script({answer(200, R"({"ok":true})")});
  // Deliberately unsorted and with a client_id of the caller's own, to show below that the names
  // are sorted and the configured client_id wins.
  net::FormValues form = {{"zeta", "1"}, {"client_id", "caller's"}, {"alpha", "a b&c"}};
  const net::FormValues before = form;
  // The query must reach the server in the request target but stay out of the proof's htu, as
  // checked below.
  auto body = post(client(), Context::Background(), std::string(kTokenURL) + "?q=1", form);
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, R"({"ok":true})");
  // The client adds its own fields to a copy, so the caller's form is unchanged.
  EXPECT_EQ(form, before);
  ASSERT_EQ(auth.requestCount(), 1u);
  HTTPRequest r = auth.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/oauth/token?q=1");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Accept"), "application/json");
  std::vector<std::string> keys;
  for (const auto& [k, v] : formOf(r)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "client_assertion", "client_assertion_type", "client_id", "zeta"}));
  EXPECT_EQ(field(r, "alpha"), "a b&c");
  EXPECT_EQ(field(r, "client_id"), kClientID);
  EXPECT_EQ(field(r, "client_assertion_type"), kAssertionType);
  DecodedJWS a = checkAssertion(field(r, "client_assertion"), cfg);
  EXPECT_EQ(a.header["kid"], cfg.Keys[0].KID);
  EXPECT_EQ(a.claims["aud"], kIssuer);
  DecodedJWS p = checkProof(r.header("DPoP").value_or(""), dpop);
  // The nonce map starts empty, so the first proof has no nonce claim.
  EXPECT_EQ(keysOf(p.claims), (std::vector<std::string>{"jti", "htm", "htu", "iat"}));
  EXPECT_EQ(p.claims["htm"], "POST");
  EXPECT_EQ(p.claims["htu"], kTokenURL);
}

TEST_F(OAuthServer, UseDPoPNonceIsRetriedOnceWithTheNewNonce) {
  // The first answer refuses and hands out n-1. The second succeeds and hands out n-2.
  script({answer(400, R"({"error":"use_dpop_nonce","error_description":"Authorization server requires nonce in DPoP proof"})",
                 "n-1"),
          answer(200, R"({"access_token":"at","token_type":"DPoP","refresh_token":"rt","expires_in":3599,"sub":"did:plc:a","scope":"atproto"})",
                 "n-2")});
  auto t = refresh(client(), Context::Background(), kTokenURL, "rt-old");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->RefreshToken, "rt");
  EXPECT_EQ(t->ExpiresIn, 3599);
  EXPECT_EQ(t->Sub, "did:plc:a");
  EXPECT_EQ(t->Scope, "atproto");
  auto reqs = auth.requests();
  ASSERT_EQ(reqs.size(), 2u);
  DecodedJWS p1 = checkProof(reqs[0].header("DPoP").value_or(""), dpop);
  DecodedJWS p2 = checkProof(reqs[1].header("DPoP").value_or(""), dpop);
  EXPECT_FALSE(p1.claims.contains("nonce"));
  EXPECT_EQ(p2.claims["nonce"], "n-1");
  // The retry may not resend the old proof or the old assertion: both are made anew, each with its
  // own jti.
  EXPECT_NE(p1.claims["jti"], p2.claims["jti"]);
  DecodedJWS a1 = checkAssertion(field(reqs[0], "client_assertion"), cfg);
  DecodedJWS a2 = checkAssertion(field(reqs[1], "client_assertion"), cfg);
  EXPECT_NE(a1.claims["jti"], a2.claims["jti"]);
  // The rest of the form, with the old refresh token in it, is the same both times.
  for (const HTTPRequest& r : reqs) {
    EXPECT_EQ(field(r, "grant_type"), "refresh_token");
    EXPECT_EQ(field(r, "refresh_token"), "rt-old");
  }
  // The nonce of the latest answer replaces the one that the retry used.
  EXPECT_EQ(nonces.get(kIssuer), "n-2");
}

TEST_F(OAuthServer, RetryRules) {
  const std::string useNonce = R"({"error":"use_dpop_nonce","error_description":"need nonce"})";
  struct Case {
    std::string name;
    std::vector<HTTPResponse> replies;
    // Requests the call makes in total, with a retry counted.
    size_t requests;
    std::string err;  // the error text after "token request: "
    std::string storedNonce;
  };
  // A retry needs both the exact code use_dpop_nonce and a new nonce in the answer, whether the
  // status is 400 or 401, and happens once. A nonce is stored from failures too, and an answer
  // without one leaves the stored value alone. A code of the wrong JSON kind drops the description
  // as well, leaving only the status.
  const std::vector<Case> cases = {
      {"no nonce header", {answer(400, useNonce)}, 1, "authorization server answered 400 use_dpop_nonce: need nonce", ""},
      {"second use_dpop_nonce", {answer(400, useNonce, "n-1"), answer(400, useNonce, "n-2")}, 2,
       "authorization server answered 400 use_dpop_nonce: need nonce", "n-2"},
      {"401 use_dpop_nonce is retried too", {answer(401, useNonce, "n-1"), answer(400, R"({"error":"invalid_grant"})")}, 2,
       "authorization server answered 400 invalid_grant", "n-1"},
      {"another code", {answer(400, R"({"error":"invalid_grant","error_description":"Invalid code"})", "n-1")}, 1,
       "authorization server answered 400 invalid_grant: Invalid code", "n-1"},
      {"code compared exactly", {answer(400, R"({"error":"USE_DPOP_NONCE"})", "n-1")}, 1,
       "authorization server answered 400 USE_DPOP_NONCE", "n-1"},
      {"401 with a body that is not JSON", {withStatus(HTTPResponse::text("Unauthorized"), 401)}, 1,
       "authorization server answered 401", ""},
      {"JSON of the wrong kinds", {answer(400, R"({"error":5,"error_description":"x"})")}, 1,
       "authorization server answered 400", ""},
      {"array body", {answer(503, R"(["use_dpop_nonce"])", "n-1")}, 1, "authorization server answered 503", "n-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture: without this, a nonce left by one case would be found by the
    // next.
    nonces.table.clear();
    // The server's count grows across the cases, so each one is measured from here.
    const size_t before = auth.requestCount();
    script(c.replies);
    auto t = exchangeCode(client(), Context::Background(), kTokenURL, "cod-1", "verifier-secret", "https://client.example/cb");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "token request: " + c.err);
    const OAuthError* oe = t.error().As<OAuthError>();
    ASSERT_NE(oe, nullptr);
    EXPECT_EQ("token request: " + oe->text(), t.error().message());
    EXPECT_EQ(auth.requestCount() - before, c.requests);
    EXPECT_EQ(nonces.get(kIssuer), c.storedNonce);
    // The code verifier goes out in the form and must not come back in an error text.
    EXPECT_EQ(t.error().message().find("verifier-secret"), std::string::npos);
  }
}

TEST_F(OAuthServer, NonceFromASuccessIsUsedNextTime) {
  script({answer(200, "{}", "n-ok"), answer(200, "{}")});
  ASSERT_TRUE(revoke(client(), Context::Background(), "https://auth.example/oauth/revoke", "rt-1").ok());
  // The nonce is kept under the issuer, not under the endpoint's URL. That is why the one from the
  // revocation endpoint is used at the token endpoint below.
  EXPECT_EQ(nonces.table, (std::map<std::string, std::string>{{"https://auth.example", "n-ok"}}));
  ASSERT_TRUE(post(client(), Context::Background(), kTokenURL, {}).ok());
  auto reqs = auth.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(checkProof(reqs[0].header("DPoP").value_or(""), dpop).claims.contains("nonce"));
  EXPECT_EQ(checkProof(reqs[1].header("DPoP").value_or(""), dpop).claims["nonce"], "n-ok");
  // token and token_type_hint from the call, plus client_id, client_assertion and
  // client_assertion_type, make five.
  EXPECT_EQ(formOf(reqs[0]).size(), 5u);
  EXPECT_EQ(field(reqs[0], "token"), "rt-1");
  EXPECT_EQ(field(reqs[0], "token_type_hint"), "refresh_token");
  EXPECT_EQ(reqs[0].target, "/oauth/revoke");
}

TEST_F(OAuthServer, TokenAnswers) {
  struct Case {
    std::string body;
    std::string err;        // empty: success
    int64_t expiresIn = 0;  // on success
  };
  // token_type and the member names are matched without regard to case. A lifetime that is
  // missing, null, zero or negative becomes 300 seconds. Both tokens must be there and the access
  // token must not be empty.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","token_type":"dpop","refresh_token":"r","expires_in":60})", "", 60},
      {R"({"access_token":"a","token_type":"DPoP","refresh_token":"r"})", "", 300},
      {R"({"access_token":"a","token_type":"DPoP","refresh_token":"r","expires_in":0})", "", 300},
      {R"({"access_token":"a","token_type":"DPoP","refresh_token":"r","expires_in":-5})", "", 300},
      {R"({"ACCESS_TOKEN":"a","Token_Type":"DPOP","refresh_token":"r","expires_in":null})", "", 300},
      {R"({"access_token":"a","token_type":"Bearer","refresh_token":"r"})",
       "token request: token_type \"Bearer\", want DPoP"},
      {R"({"access_token":"a","refresh_token":"r"})", "token request: token_type \"\", want DPoP"},
      {R"({"access_token":"a","token_type":"DPoP"})", "token request: the answer has no access_token or refresh_token"},
      {R"({"access_token":"","token_type":"DPoP","refresh_token":"r"})",
       "token request: the answer has no access_token or refresh_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    script({answer(200, c.body)});
    auto t = exchangeCode(client(), Context::Background(), kTokenURL, "cod-1", "verifier-secret",
                          "https://client.example/cb");
    if (c.err.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(t->ExpiresIn, c.expiresIn);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), c.err);
      // The server did answer 200, so these failures carry no OAuthError and can be told apart
      // from a refusal by the server.
      EXPECT_EQ(t.error().As<OAuthError>(), nullptr);
    }
  }
  script({answer(200, "not json")});
  auto notJSON = exchangeCode(client(), Context::Background(), kTokenURL, "cod-1", "verifier-secret", "x");
  ASSERT_FALSE(notJSON.ok());
  // Only the start is compared: the decoder's own words follow, and the test does not depend on
  // them.
  EXPECT_EQ(notJSON.error().message().rfind("token request: invalid character", 0), 0u) << notJSON.error().message();
  // A type mismatch is a decoding failure.
  script({answer(200, R"({"access_token":"a","token_type":"DPoP","refresh_token":"r","expires_in":"soon"})")});
  auto t = refresh(client(), Context::Background(), kTokenURL, "rt-secret");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("token request: json: cannot unmarshal string", 0), 0u) << t.error().message();
  EXPECT_EQ(t.error().message().find("rt-secret"), std::string::npos);

  // Requests pile up over the whole test, so the last one is the refresh just made and the first
  // one is the code exchange of the first case.
  HTTPRequest last = auth.requests().back();
  EXPECT_EQ(field(last, "grant_type"), "refresh_token");
  HTTPRequest exchange = auth.requests().front();
  EXPECT_EQ(field(exchange, "grant_type"), "authorization_code");
  EXPECT_EQ(field(exchange, "code"), "cod-1");
  EXPECT_EQ(field(exchange, "code_verifier"), "verifier-secret");
  EXPECT_EQ(field(exchange, "redirect_uri"), "https://client.example/cb");
}

TEST_F(OAuthServer, PushedAuthorizationRequest) {
  AuthServer as;
  as.Issuer = kIssuer;
  as.PAREndpoint = "https://auth.example/oauth/par";
  struct Case {
    HTTPResponse reply;
    std::string want;  // the request URI, or the error
  };
  // 200 and 201 both count as success. HTML, a missing member, an empty one and one of the wrong
  // kind all end in the same message, whereas a token answer that is not JSON reports the decoding
  // error.
  const std::vector<Case> cases = {
      {answer(201, R"({"request_uri":"urn:ietf:params:oauth:request_uri:req-1","expires_in":299})"),
       "urn:ietf:params:oauth:request_uri:req-1"},
      {answer(200, "{}"), "pushed authorization request: no request_uri in the answer"},
      {answer(200, R"({"request_uri":""})"), "pushed authorization request: no request_uri in the answer"},
      {answer(200, "<html>"), "pushed authorization request: no request_uri in the answer"},
      {answer(200, R"({"request_uri":7})"), "pushed authorization request: no request_uri in the answer"},
      {answer(400, R"({"error":"invalid_client_metadata","error_description":"Invalid client ID"})"),
       "pushed authorization request: authorization server answered 400 invalid_client_metadata: Invalid client ID"},
  };
  for (const Case& c : cases) {
    script({c.reply});
    auto uri = par(client(), Context::Background(), as, {{"response_type", "code"}, {"state", "s"}});
    EXPECT_EQ(uri.ok() ? *uri : uri.error().message(), c.want);
  }
  // The loop has used up the queue, so this call gets the server's 500 and its error must carry an
  // OAuthError.
  EXPECT_NE(par(client(), Context::Background(), as, {}).error().As<OAuthError>(), nullptr);  // the 500 fallback
  HTTPRequest r = auth.requests()[0];
  EXPECT_EQ(r.target, "/oauth/par");
  EXPECT_EQ(field(r, "response_type"), "code");
  // The proof names the pushed request's endpoint, so it is made for the URL called and not for a
  // fixed token URL.
  EXPECT_EQ(checkProof(r.header("DPoP").value_or(""), dpop).claims["htu"], "https://auth.example/oauth/par");
}

TEST_F(OAuthServer, AssertionKeyFollowsTheSession) {
  const std::string current = cfg.Keys[0].KID;
  const std::string retired = cfg.Keys[1].KID;
  script({answer(200, "{}"), answer(200, "{}"), answer(200, "{}")});
  ASSERT_TRUE(post(client(retired), Context::Background(), kTokenURL, {}).ok());
  ASSERT_TRUE(post(client(), Context::Background(), kTokenURL, {}).ok());
  // Kept because checkAssertion finds the signer by kid, and the first request was signed with a
  // key that cfg is about to lose.
  ConfigEntry full = cfg;
  cfg.Keys.pop_back();  // the retired key leaves the configuration
  remakeFetcher();
  // The session still asks for the retired key. As it is gone, the current key signs and the
  // request goes through.
  ASSERT_TRUE(post(client(retired), Context::Background(), kTokenURL, {}).ok());
  auto reqs = auth.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(checkAssertion(field(reqs[0], "client_assertion"), full).header["kid"], retired);
  EXPECT_EQ(checkAssertion(field(reqs[1], "client_assertion"), full).header["kid"], current);
  EXPECT_EQ(checkAssertion(field(reqs[2], "client_assertion"), full).header["kid"], current);
}

TEST_F(OAuthServer, TransportAndRuleFailuresAreNotRetried) {
  // A trusted host whose server has gone: the connection is refused.
  std::string gone;
  {
    // Started only to obtain a port and stopped at the end of the block, so that nothing listens
    // there when the client dials.
    TestServer down{{.dnsNames = {"down.example"}, .ca = ca}};
    gone = down.hostport();
  }
  cfg.TrustedHosts["down.example"] = gone;
  remakeFetcher();
  auto r = post(client(), Context::Background(), "https://down.example/oauth/token", {{"refresh_token", "rt-secret"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<OAuthError>(), nullptr);
  EXPECT_EQ(r.error().message().find("rt-secret"), std::string::npos);
  // Plain http to a host that is not trusted: refused before any request.
  auto t = refresh(client(), Context::Background(), "http://auth.example.org/token", "rt-secret");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "token request: network rule: \"http://auth.example.org/token\" is not https; only trusted_hosts may use "
            "another scheme");
  // post reports the bare error. The "token request: " prefix seen above is added by refresh.
  EXPECT_EQ(post(client(), Context::Background(), "/relative", {}).error().message(), "not an absolute URL");
  // None of the three calls reached the server. This has to stand before the slow answer below,
  // which does.
  EXPECT_EQ(auth.requestCount(), 0u);
  // A slow answer runs into the call limit once, without a retry.
  cfg.CallTimeout = std::chrono::milliseconds(200);
  remakeFetcher();
  // If read, this answer would call for a retry, and a good second answer is waiting in the queue.
  // One request in the end therefore shows that the timeout alone ended the call.
  HTTPResponse slow = answer(400, R"({"error":"use_dpop_nonce"})", "n-1");
  // Well beyond the 200 ms call limit, so the client gives up first.
  slow.delay = std::chrono::milliseconds(1500);
  script({slow, answer(200, "{}")});
  auto late = post(client(), Context::Background(), kTokenURL, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().As<OAuthError>(), nullptr);
  EXPECT_EQ(auth.requestCount(), 1u);
}

TEST_F(OAuthServer, NoSecretInAnyErrorText) {
  const std::string d = cfg.Keys[0].PrivateJWK.Find("d")->text();
  const std::string dpopD = dpop.key.d();
  // Three ways to fail after the refresh token was sent: refused by the server, wrong token type,
  // and a body that is not JSON.
  script({answer(400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})"),
          answer(200, R"({"access_token":"a","token_type":"bearer","refresh_token":"r"})"),
          answer(200, "{]")});
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto t = refresh(client(), Context::Background(), kTokenURL, "rt-secret");
    ASSERT_FALSE(t.ok());
    texts.push_back(t.error().message());
  }
  // An error about the key itself might quote the JWK. The real d stays in, next to coordinates
  // that do not belong to it, so that a leak would be found by the search below.
  cfg.Keys[0].PrivateJWK = *base::json::Parse(R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA","d":")" + d + "\"}");
  remakeFetcher();
  auto bad = refresh(client(), Context::Background(), kTokenURL, "rt-secret");
  ASSERT_FALSE(bad.ok());
  texts.push_back(bad.error().message());
  // Each text is searched for the refresh token and for the private parts of both keys, the
  // client's and the DPoP key's.
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find("rt-secret"), std::string::npos);
    EXPECT_EQ(t.find(d), std::string::npos);
    EXPECT_EQ(t.find(dpopD), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::atproto
