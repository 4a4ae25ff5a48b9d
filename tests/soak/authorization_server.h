// The outside world of the AT Protocol plugin for the soak, on one local
// HTTPS server with a test CA: a PLC directory holding the DID documents,
// a PDS naming its authorization server, and that server, which pushes
// authorization requests, redeems codes with PKCE, rotates refresh tokens
// (an old one is refused) and revokes them. It remembers every token it
// issued, so that the soak can check proofs against them and look for
// them in outputs.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/guarded.h"
#include "tests/support/test_server.h"

namespace orvane::soak {

class AuthorizationServer {
 public:
  static constexpr char kPLC[] = "https://plc.soak.example";
  static constexpr char kPDS[] = "https://pds.soak.example";
  static constexpr char kIssuer[] = "https://auth.soak.example";

  // dids: the accounts; accessSeconds: expires_in of every access token.
  AuthorizationServer(std::vector<std::string> dids, int accessSeconds);

  // The trusted_hosts and trusted_ca_pem a mount needs to reach it.
  std::vector<std::string> trustedHosts() const;
  const std::string& caPEM() const { return server_.ca().certPEM(); }

  // The account that the token was issued to; empty when never issued.
  std::string ownerOf(const std::string& accessToken) const;
  // Every access and refresh token issued.
  std::vector<std::string> issuedTokens() const;
  int refreshes() const;
  int revocations() const;
  // Refresh requests refused because the token was spent or unknown: a
  // plugin that sent one lost track of its tokens.
  int staleRefreshes() const;

 private:
  struct Grants {
    std::map<std::string, std::pair<std::string, std::string>> codes;  // code -> (DID, PKCE challenge)
    std::map<std::string, std::string> liveRefresh;                    // refresh token -> DID
    std::map<std::string, std::string> accessOwner;                    // access token -> DID
    std::vector<std::string> issued;
    int refreshes = 0;
    int revocations = 0;
    int stale = 0;
  };
  orvane::testing::HTTPResponse tokens(Grants& g, const std::string& did) const;
  orvane::testing::HTTPResponse par(const orvane::testing::HTTPRequest& r);
  orvane::testing::HTTPResponse token(const orvane::testing::HTTPRequest& r);
  orvane::testing::HTTPResponse revoke(const orvane::testing::HTTPRequest& r);

  std::vector<std::string> dids_;
  int accessSeconds_;
  std::string tokenPrefix_;  // random per run, so that a match in an output is no accident
  mutable testing::Guarded<Grants> grants_;
  // Declared last so that it stops before what its handlers read.
  orvane::testing::TestServer server_;
};

}  // namespace orvane::soak
