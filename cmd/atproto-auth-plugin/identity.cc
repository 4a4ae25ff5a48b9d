/*
 * Turns a handle or DID into a checked identity, and a PDS origin into checked authorization
 * server details. A handle passes through normalizeHandle, resolveHandle, resolveDIDDocument,
 * hasHandle and pds in that order; a DID enters at resolveDIDDocument and skips the handle check.
 * discoverAuthServer then starts from the PDS origin, where issuerOf picks the issuer and
 * decodeAuthServer checks that issuer's own metadata. The decoding functions take a body already
 * fetched and keep no state. A failed step ends the chain with an error, except that resolveHandle
 * needs only one of its two sources to answer.
 */
#include "cmd/atproto-auth-plugin/identity.h"

#include <algorithm>

#include "cmd/atproto-auth-plugin/constants.h"
#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/net/url.h"
#include "internal/base/strings.h"

namespace orvane::atproto {
namespace {

namespace json = base::json;
using base::Context;
using base::Error;
using base::Quote;
using base::Result;

// The size test must come first: with a suffix longer than s, the unsigned subtraction would wrap
// around and compare would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// An origin has no path beyond "/" and no query.
bool isOrigin(const net::URL& u) { return (u.path.empty() || u.path == "/") && u.rawQuery.empty(); }

struct ProtectedResourceMetadata {
  std::vector<std::string> AuthorizationServers;
  ORVANE_JSON_FIELDS(ProtectedResourceMetadata, Req("authorization_servers", &Self::AuthorizationServers));
};

// Most of these fields serve only the checks in missingCapability and decodeAuthServer; just the
// endpoints and IssParameterSupported are carried on into AuthServer.
struct AuthServerMetadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string PAREndpoint;
  std::string RevocationEndpoint;
  bool RequirePAR = false;
  std::vector<std::string> ResponseTypes;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> CodeChallengeMethods;
  std::vector<std::string> TokenAuthMethods;
  std::vector<std::string> TokenAuthSigningAlgs;
  std::vector<std::string> DPoPSigningAlgs;
  std::vector<std::string> Scopes;
  // Not demanded by missingCapability; it is passed on in AuthServer instead.
  bool IssParameterSupported = false;
  bool ClientIDMetadataDocumentSupported = false;
  ORVANE_JSON_FIELDS(AuthServerMetadata, Req("issuer", &Self::Issuer),
                     Req("authorization_endpoint", &Self::AuthorizationEndpoint),
                     Req("token_endpoint", &Self::TokenEndpoint),
                     Req("pushed_authorization_request_endpoint", &Self::PAREndpoint),
                     Req("revocation_endpoint", &Self::RevocationEndpoint),
                     Req("require_pushed_authorization_requests", &Self::RequirePAR),
                     Req("response_types_supported", &Self::ResponseTypes),
                     Req("grant_types_supported", &Self::GrantTypes),
                     Req("code_challenge_methods_supported", &Self::CodeChallengeMethods),
                     Req("token_endpoint_auth_methods_supported", &Self::TokenAuthMethods),
                     Req("token_endpoint_auth_signing_alg_values_supported", &Self::TokenAuthSigningAlgs),
                     Req("dpop_signing_alg_values_supported", &Self::DPoPSigningAlgs),
                     Req("scopes_supported", &Self::Scopes),
                     Req("authorization_response_iss_parameter_supported", &Self::IssParameterSupported),
                     Req("client_id_metadata_document_supported", &Self::ClientIDMetadataDocumentSupported));
};

// The first capability the server lacks, or empty.
std::string missingCapability(const AuthServerMetadata& m) {
  // The returned label completes the error "does not support ..." in decodeAuthServer. Only the
  // first gap is reported, so a server lacking both PKCE S256 and ES256 is refused for PKCE.
  if (!contains(m.ResponseTypes, "code")) return "response type code";
  if (!contains(m.GrantTypes, "authorization_code") || !contains(m.GrantTypes, "refresh_token")) {
    return "grant types authorization_code and refresh_token";
  }
  if (!contains(m.CodeChallengeMethods, "S256")) return "PKCE S256";
  if (!contains(m.TokenAuthMethods, "private_key_jwt")) return "token endpoint auth private_key_jwt";
  if (!contains(m.TokenAuthSigningAlgs, "ES256")) return "client assertion alg ES256";
  if (!contains(m.DPoPSigningAlgs, "ES256")) return "DPoP alg ES256";
  if (!contains(m.Scopes, "atproto")) return "scope atproto";
  // Both parts are needed: the server must insist on pushed requests and also say where to push
  // them.
  if (!m.RequirePAR || m.PAREndpoint.empty()) return "required pushed authorization requests";
  if (!m.ClientIDMetadataDocumentSupported) return "client metadata documents as client ids";
  return "";
}

// The did:web document URL, or empty when the DID names no host.
std::string didWebURL(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The loop pushes at least one part, so parts[0] exists. Decoding after the split lets an
  // escaped colon stay inside the host: localhost%3A8443 becomes localhost:8443, not a host and a
  // path segment.
  auto host = net::pathUnescape(parts[0]);
  if (!host.ok() || host->empty()) return "";
  std::string path = "/.well-known/did.json";
  // Path segments replace the well-known location rather than being added to it; a bare host keeps
  // /.well-known/did.json.
  if (parts.size() > 1) {
    path.clear();
    for (size_t i = 1; i < parts.size(); ++i) {
      auto seg = net::pathUnescape(parts[i]);
      path += "/" + (seg.ok() ? *seg : std::string());
    }
    path += "/did.json";
  }
  return "https://" + *host + path;
}

}  // namespace

Result<std::string> normalizeHandle(std::string_view text) {
  // Trimming comes before the "@" test so that leading blanks do not hide the sign: "
  // @Alice.Example.com " becomes alice.example.com. Only one "@" is dropped, so
  // "@@alice.example.com" still holds one and fails the pattern.
  std::string h = base::TrimSpace(text);
  if (!h.empty() && h[0] == '@') h.erase(0, 1);
  h = base::ToLower(h);
  // The pattern limits each label but not their sum, so the total length needs its own test.
  if (h.size() > 253 || !fullMatch(handlePattern(), h)) return Error::New(Quote(h) + " is not a valid handle");
  return h;
}

std::string didFromTXT(const std::vector<std::string>& records) {
  for (const std::string& r : records) {
    std::string t = base::TrimSpace(r);
    // The 4 is the length of "did=". A record whose remainder is not a DID is passed over, so a
    // later record can still supply the answer.
    if (t.rfind("did=", 0) == 0 && fullMatch(didPattern(), t.substr(4))) return t.substr(4);
  }
  return "";
}

Result<std::string> resolveHandle(const Fetcher& f, const Context& ctx, const std::string& handle) {
  std::string fromDNS;
  {
    // This timeout covers the DNS lookup alone; the fetch below runs under the caller's own
    // context, so a slow resolver does not use up its time.
    auto dnsCtx = base::WithTimeout(ctx, f.options().callTimeout);
    auto records = f.resolver().lookupTXT(dnsCtx.ctx(), "_atproto." + handle);
    // A failed lookup only means there is no DNS answer.
    if (records.ok()) fromDNS = didFromTXT(*records);
  }
  std::string fromHTTPS;
  // A failed fetch, or a body that is not a DID once trimmed, leaves fromHTTPS empty and counts as
  // no answer, just like a failed lookup.
  auto body = f.get(ctx, "https://" + handle + "/.well-known/atproto-did", "text/plain");
  if (body.ok()) {
    std::string t = base::TrimSpace(*body);
    if (fullMatch(didPattern(), t)) fromHTTPS = t;
  }
  // Two valid but different answers are an error, not a matter of preference: choosing one could
  // sign the person in under the wrong DID. When only one source answers, that answer is enough.
  if (!fromDNS.empty() && !fromHTTPS.empty() && fromDNS != fromHTTPS) {
    return Error::New("handle " + Quote(handle) + ": DNS says " + fromDNS + " and the well-known file says " +
                      fromHTTPS);
  }
  if (!fromDNS.empty()) return fromDNS;
  if (!fromHTTPS.empty()) return fromHTTPS;
  return Error::New("handle " + Quote(handle) + " resolves to no DID (DNS TXT _atproto and https well-known tried)");
}

Result<DIDDocument> resolveDIDDocument(const Fetcher& f, const Context& ctx, const std::string& did) {
  // The check precedes any use of the DID, because the text becomes part of the URL that is
  // fetched.
  if (!fullMatch(didPattern(), did)) return Error::New(Quote(did) + " is not a DID");
  std::string url;
  if (did.rfind("did:plc:", 0) == 0) {
    // The directory takes the whole DID as its path, prefix included, so did:plc:abc is asked for
    // as "/did:plc:abc" below the configured URL.
    url = f.options().plcDirectoryURL + "/" + did;
  } else if (did.rfind("did:web:", 0) == 0) {
    // The 8 skips "did:web:". The view points into did, which outlives the call.
    url = didWebURL(std::string_view(did).substr(8));
    if (url.empty()) return Error::New(Quote(did) + " is not a did:web");
  } else {
    return Error::New("DID method of " + Quote(did) + " is not supported (did:plc and did:web)");
  }
  auto body = f.get(ctx, url, "application/did+json, application/json");
  if (!body.ok()) return Error::Wrap("resolve " + did + ": ", body.error());
  return decodeDIDDocument(*body, did);
}

Result<DIDDocument> decodeDIDDocument(std::string_view body, const std::string& did) {
  DIDDocument doc;
  if (Error err = json::Decode(body, doc)) return Error::Wrap("resolve " + did + ": ", err);
  // Without this comparison a host could answer with another identity's document, and its PDS and
  // handles would then be taken for this DID's.
  if (doc.ID != did) return Error::New("resolve " + did + ": the document is for " + Quote(doc.ID));
  return doc;
}

const DIDService* pdsService(const DIDDocument& doc) {
  for (const DIDService& s : doc.Service) {
    // Matching the end of the id accepts both the short form "#atproto_pds" and the full form
    // "did:plc:abc#atproto_pds". An entry that fails one of the three tests is skipped, and the
    // search goes on.
    if (endsWith(s.ID, "#atproto_pds") && s.Type == "AtprotoPersonalDataServer" &&
        s.ServiceEndpoint.is_string()) {
      // Points into doc, so it is valid only while doc lives and its Service list is unchanged.
      return &s;
    }
  }
  return nullptr;
}

Result<std::string> pds(const DIDDocument& doc, const Fetcher& f) {
  const DIDService* s = pdsService(doc);
  if (s == nullptr) return Error::New("the DID document of " + doc.ID + " has no #atproto_pds service");
  // pdsService has already made sure that the endpoint is a string, so its text can be read here.
  const std::string& endpoint = s->ServiceEndpoint.text();
  auto u = f.checkURL(endpoint);
  if (!u.ok()) return Error::Wrap("PDS endpoint of " + doc.ID + ": ", u.error());
  if (!isOrigin(*u)) return Error::New("PDS endpoint " + Quote(endpoint) + " of " + doc.ID + " is not an origin");
  return u->scheme + "://" + u->host;
}

bool hasHandle(const DIDDocument& doc, const std::string& handle) {
  std::string want = "at://" + handle;
  return std::any_of(doc.AlsoKnownAs.begin(), doc.AlsoKnownAs.end(),
                     [&](const std::string& aka) { return base::ToLower(aka) == want; });
}

Result<Identity> identityFromHandle(const Fetcher& f, const Context& ctx, std::string_view text) {
  auto handle = normalizeHandle(text);
  if (!handle.ok()) return handle.error();
  auto did = resolveHandle(f, ctx, *handle);
  if (!did.ok()) return did.error();
  auto doc = resolveDIDDocument(f, ctx, *did);
  if (!doc.ok()) return doc.error();
  // The link must hold in both directions. Whoever controls a domain can point its handle at
  // somebody else's DID, but only the DID's own document can claim the handle back.
  if (!hasHandle(*doc, *handle)) {
    return Error::New("handle " + Quote(*handle) + " resolves to " + *did +
                      ", whose DID document does not claim that handle");
  }
  auto origin = pds(*doc, f);
  if (!origin.ok()) return origin.error();
  return Identity{*did, *handle, *origin};
}

Result<Identity> identityFromDID(const Fetcher& f, const Context& ctx, const std::string& did) {
  auto doc = resolveDIDDocument(f, ctx, did);
  if (!doc.ok()) return doc.error();
  auto origin = pds(*doc, f);
  if (!origin.ok()) return origin.error();
  // The handle stays empty even when the document claims one, since no claimed handle has been
  // resolved back to the DID here.
  return Identity{did, "", *origin};
}

Result<AuthServer> discoverAuthServer(const Fetcher& f, const Context& ctx, const std::string& pdsOrigin) {
  auto prBody = f.get(ctx, pdsOrigin + "/.well-known/oauth-protected-resource", "application/json");
  if (!prBody.ok()) return Error::Wrap("protected resource metadata of " + pdsOrigin + ": ", prBody.error());
  // The issuer comes from the PDS's answer, and the next request goes to that issuer, so issuerOf
  // must have checked it before the second fetch.
  auto issuer = issuerOf(*prBody, pdsOrigin, f);
  if (!issuer.ok()) return issuer.error();

  auto asBody = f.get(ctx, *issuer + "/.well-known/oauth-authorization-server", "application/json");
  if (!asBody.ok()) return Error::Wrap("authorization server metadata of " + *issuer + ": ", asBody.error());
  return decodeAuthServer(*asBody, *issuer, f);
}

Result<std::string> issuerOf(std::string_view body, const std::string& pdsOrigin, const Fetcher& f) {
  ProtectedResourceMetadata pr;
  if (Error err = json::Decode(body, pr)) return err;
  // Neither none nor several is accepted, so there is no choice to make, and the index below is
  // within range.
  if (pr.AuthorizationServers.size() != 1) {
    return Error::New("protected resource metadata of " + pdsOrigin + " names " +
                      std::to_string(pr.AuthorizationServers.size()) + " authorization servers, want 1");
  }
  // Trailing slashes go so that the well-known path can be appended and decodeAuthServer can
  // compare issuers as plain text.
  std::string issuer = base::TrimRight(pr.AuthorizationServers[0], '/');
  auto issuerURL = f.checkURL(issuer);
  if (!issuerURL.ok()) return Error::Wrap("authorization server of " + pdsOrigin + ": ", issuerURL.error());
  if (!isOrigin(*issuerURL)) return Error::New("authorization server " + Quote(issuer) + " is not an origin");
  return issuer;
}

Result<AuthServer> decodeAuthServer(std::string_view body, const std::string& issuer, const Fetcher& f) {
  AuthServerMetadata m;
  if (Error err = json::Decode(body, m)) return err;
  // The issuer argument must come without a trailing slash, as issuerOf returns it, because only
  // the metadata's side is trimmed here. The match ties the document to the server that was asked
  // for it.
  if (base::TrimRight(m.Issuer, '/') != issuer) {
    return Error::New("authorization server metadata of " + issuer + " says issuer " + Quote(m.Issuer));
  }
  if (std::string label = missingCapability(m); !label.empty()) {
    return Error::New("authorization server " + issuer + " does not support " + label);
  }
  // Holds pointers to the fields of m, which outlives the loop, so each endpoint can be checked
  // under the name used in its error.
  const std::pair<const char*, const std::string*> endpoints[] = {
      {"authorization_endpoint", &m.AuthorizationEndpoint},
      {"token_endpoint", &m.TokenEndpoint},
      {"pushed_authorization_request_endpoint", &m.PAREndpoint},
  };
  for (const auto& [name, value] : endpoints) {
    if (value->empty()) return Error::New("authorization server " + issuer + " has no " + name);
    if (auto u = f.checkURL(*value); !u.ok()) {
      return Error::Wrap("authorization server " + issuer + ", " + name + ": ", u.error());
    }
  }
  // Revocation is optional: an absent endpoint is accepted and stays empty in the result, but one
  // that is given must pass the same URL rules as the others.
  if (!m.RevocationEndpoint.empty()) {
    if (auto u = f.checkURL(m.RevocationEndpoint); !u.ok()) {
      return Error::Wrap("authorization server " + issuer + ", revocation_endpoint: ", u.error());
    }
  }
  // Returns the issuer argument rather than m.Issuer, so later users see the form without trailing
  // slashes.
  return AuthServer{issuer,       m.AuthorizationEndpoint, m.TokenEndpoint,
                    m.PAREndpoint, m.RevocationEndpoint,    m.IssParameterSupported};
}

}  // namespace orvane::atproto
