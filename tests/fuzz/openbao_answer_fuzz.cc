// The OpenBao client's reading of answers: the JWT login's client token, and
// a key-value version 2 read down to the node's secret values. Decoded JSON
// written out again decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/nodeagent/files.h"
#include "internal/nodeagent/join.h"
#include "internal/openbao/answer.h"
#include "internal/openbao/jwtauth.h"

namespace detail = orvane::openbao::detail;
namespace json = orvane::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::base::Result<json::Value> answer = json::Parse(in);
  if (!answer.ok()) return 0;

  orvane::base::Result<json::Value> again = json::Parse(json::Compact(*answer));
  if (!again.ok() || !(*again == *answer)) std::abort();

  std::string token;
  (void)detail::clientToken(*answer, &token);

  // A read: the answer's "data" member as an untyped object, and the node's
  // secret values in the entry it holds.
  orvane::base::Result<std::optional<json::Value>> member = detail::dataMember(in);
  if (!member.ok() || !member->has_value()) return 0;
  orvane::base::Result<json::Object> object = json::DecodeUntypedObject(**member);
  if (!object.ok()) return 0;
  orvane::base::Result<json::Object> secret = orvane::nodeagent::kvData(*object);
  if (!secret.ok()) return 0;
  for (const char* key : {"token", "nodePassword", "serverCA", "apiserverTicket", "advertiseAddress",
                          "apiserverPort"}) {
    (void)orvane::nodeagent::firstValue(*secret, key);
  }
  return 0;
}
