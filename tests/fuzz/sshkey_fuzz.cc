// SSH public keys in wire form and authorized_keys lines. A parsed key
// written out in authorized_keys form parses to the same wire form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/sshsig-auth-plugin/sshkey.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"

using namespace orvane::sshsig;

namespace {

void roundTrip(const PublicKey& key) {
  orvane::base::Result<PublicKey> again = parseAuthorizedKeyText(key.authorizedKey());
  if (!again.ok() || again->wire != key.wire || again->type != key.type ||
      again->ed25519 != key.ed25519) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto key = parsePublicKey(in); key.ok()) roundTrip(*key);
  if (auto key = parseAuthorizedKeyText(in); key.ok()) roundTrip(*key);
  if (auto key = parseEd25519AuthorizedKey(in); key.ok()) {
    if (key->type != kEd25519 || key->ed25519.size() != 32) std::abort();
    roundTrip(*key);
  }
  return 0;
}
