// Identity resolution and server discovery: a handle or DID becomes an
// identity (DID, handle, PDS origin), and the PDS names the one
// authorization server whose metadata must offer what the OAuth client
// needs. Every fetch goes through the fetcher; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/atproto-auth-plugin/netguard.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace orvane::atproto {

struct Identity {
  std::string DID;
  std::string Handle;  // empty when built from a DID
  std::string PDS;     // scheme "://" host, no path
};

struct DIDService {
  std::string ID;
  std::string Type;
  base::json::Value ServiceEndpoint;  // any JSON value, kept raw
  ORVANE_JSON_FIELDS(DIDService, Req("id", &Self::ID),
                     Req("type", &Self::Type),
                     Req("serviceEndpoint", &Self::ServiceEndpoint));
};

struct DIDDocument {
  std::string ID;
  std::vector<std::string> AlsoKnownAs;
  std::vector<DIDService> Service;
  ORVANE_JSON_FIELDS(DIDDocument, Req("id", &Self::ID),
                     Req("alsoKnownAs", &Self::AlsoKnownAs),
                     Req("service", &Self::Service));
};

struct AuthServer {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string PAREndpoint;
  std::string RevocationEndpoint;  // may be empty
  bool IssParameterSupported = false;
};

// Trims, drops one leading "@", lower-cases and checks the handle.
base::Result<std::string> normalizeHandle(std::string_view text);

// The DID that TXT records of "_atproto." + handle name ("did=" + DID, the
// first that is a DID), or empty.
std::string didFromTXT(const std::vector<std::string>& records);

// DNS TXT "_atproto." + handle and the https well-known file, both tried.
base::Result<std::string> resolveHandle(const Fetcher& f, const base::Context& ctx, const std::string& handle);

// The DID document of a did:plc or did:web, whose id must be the DID.
base::Result<DIDDocument> resolveDIDDocument(const Fetcher& f, const base::Context& ctx, const std::string& did);

// A DID document answer for did: it decodes, and its id is the DID.
base::Result<DIDDocument> decodeDIDDocument(std::string_view body, const std::string& did);

// The document's first #atproto_pds service with an endpoint string, or
// null.
const DIDService* pdsService(const DIDDocument& doc);

// The origin of the endpoint of pdsService.
base::Result<std::string> pds(const DIDDocument& doc, const Fetcher& f);

// Whether "alsoKnownAs" claims at:// + handle.
bool hasHandle(const DIDDocument& doc, const std::string& handle);

base::Result<Identity> identityFromHandle(const Fetcher& f, const base::Context& ctx, std::string_view text);
base::Result<Identity> identityFromDID(const Fetcher& f, const base::Context& ctx, const std::string& did);

// The PDS's one authorization server, checked for every capability the
// OAuth client uses.
// The one authorization server that the protected resource metadata of
// pdsOrigin names, an origin allowed by f's rules.
base::Result<std::string> issuerOf(std::string_view body, const std::string& pdsOrigin, const Fetcher& f);
// The authorization server metadata of issuer, checked for its issuer,
// every capability and its endpoints.
base::Result<AuthServer> decodeAuthServer(std::string_view body, const std::string& issuer, const Fetcher& f);

base::Result<AuthServer> discoverAuthServer(const Fetcher& f, const base::Context& ctx, const std::string& pdsOrigin);

}  // namespace orvane::atproto
