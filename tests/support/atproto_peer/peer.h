// The AT Protocol reference PDS, with its OAuth authorization server and a
// PLC directory, run from its npm installation as a peer for end-to-end
// tests: one test account, a test CA, and an https server on 127.0.0.1 that
// stands in for the client metadata host and the account's handle host.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"

namespace orvane::atproto::peer {

// Where scripts/install-test-peers.sh puts the peer: $ATPROTO_PEER_DIR, else
// /opt/atproto-peer.
std::string installDir();
// Whether the installation there is complete (Node.js 22, the PDS package
// and its compiled sqlite module).
bool installed(const std::string& dir);

struct PeerOptions {
  std::string installDir;
  std::string workDir;  // certificates, the ready file, the served document
  std::string clientHost = "client.orvane.internal";
  std::string handle = "alice.test";
  std::string password;
};

class Peer {
 public:
  // Makes the test CA, starts the peer and waits until its account exists
  // and its https server listens (at most 90 s, or until ctx is done).
  static base::Result<std::unique_ptr<Peer>> start(const base::Context& ctx, PeerOptions options);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& pds() const { return pds_; }  // http://localhost:PORT, also the issuer
  const std::string& plc() const { return plc_; }  // http://localhost:PORT
  const std::string& did() const { return did_; }
  const std::string& handle() const { return options_.handle; }
  int tlsPort() const { return tlsPort_; }
  // host:port of the PDS and the PLC directory, as trusted_hosts names them.
  std::string pdsHostPort() const;
  std::string plcHostPort() const;
  const std::string& caPEM() const { return caPEM_; }
  // The client_id URL at which the metadata document is served.
  std::string clientID() const;
  // Replaces the served client metadata document.
  base::Error serveClientMetadata(const std::string& json) const;
  // The user's approval at the authorization server for an authorization
  // URL, as examples/atproto-authorize.sh gives it with the account's
  // password: the values of the redirect back to the client (code, state,
  // iss).
  base::Result<std::map<std::string, std::string>> authorize(const base::Context& ctx,
                                                             const std::string& url) const;

  // SIGTERM, then SIGKILL when the peer has not ended within 10 s.
  base::Error stop();

 private:
  Peer() = default;
  PeerOptions options_;
  std::unique_ptr<base::Process> process_;
  base::ScopedContext life_;
  std::string pds_, plc_, did_, caPEM_;
  int tlsPort_ = 0;
};

}  // namespace orvane::atproto::peer
