// Decoded sessions and their DPoP keys by DID, each kept with the stored
// text it came from: a proof whose session record is unchanged skips the
// decoding and the key import. The text is compared in full, so a changed
// record is always decoded again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::atproto {

class sessionCache {
 public:
  struct decoded {
    std::string raw;
    sessionEntry session;
    base::Result<privateJWK> key = base::Error::New("no key");
  };

  // The decoded form of the DID's stored record text.
  base::Result<std::shared_ptr<const decoded>> decode(const std::string& did, std::string raw);
  // Drops the DID's entry (its session is gone).
  void forget(const std::string& did);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const decoded>> entries_;
};

}  // namespace orvane::atproto
