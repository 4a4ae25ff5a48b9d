// libFuzzer target over the SSHSIG parsers: dearmouring, blob and key
// decoding, and authorized_keys parsing. Any input must give a value or an
// error, never a crash, a hang or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/sshsig-auth-plugin/sshkey.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"

using namespace orvane::sshsig;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as armoured text and as a host key line.
  (void)dearmorSSHSig(in);
  (void)verifySSHSig(in, kNamespace, "message");
  (void)parseEd25519AuthorizedKey(in);

  // The input as a signature blob inside a valid armour, so that the wire
  // decoder sees it directly; and as a public key in wire form.
  const std::string armoured = "-----BEGIN SSH SIGNATURE-----\n" + orvane::base::Base64Std(in) +
                               "\n-----END SSH SIGNATURE-----\n";
  (void)verifySSHSig(armoured, kNamespace, "message");
  (void)ParsePublicKey(in);
  if (size > 6) {
    // The input after a real magic, past the cheapest refusal.
    const std::string blob = "SSHSIG" + std::string(in.substr(6));
    (void)verifySSHSig("-----BEGIN SSH SIGNATURE-----\n" + orvane::base::Base64Std(blob) +
                           "\n-----END SSH SIGNATURE-----",
                       kNamespace, "message");
  }
  return 0;
}
