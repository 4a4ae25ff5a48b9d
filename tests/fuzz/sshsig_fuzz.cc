// SSHSIG signatures as the sign-in reads them: dearmouring, the blob and the
// key inside it, and the verification. Any input gives a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"

using namespace orvane::sshsig;

namespace {

std::string armour(std::string_view blob) {
  return "-----BEGIN SSH SIGNATURE-----\n" + orvane::base::Base64Std(blob) +
         "\n-----END SSH SIGNATURE-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The input as armoured text.
  (void)dearmorSSHSig(in);
  (void)verifySSHSig(in, kNamespace, "challenge");

  // The input as the blob inside a valid armour, so that the wire decoder
  // sees it directly; and after a real magic, past the cheapest refusal.
  (void)verifySSHSig(armour(in), kNamespace, "challenge");
  if (size > 6) (void)verifySSHSig(armour("SSHSIG" + std::string(in.substr(6))), kNamespace, "challenge");
  return 0;
}
