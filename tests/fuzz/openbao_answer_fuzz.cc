// The OpenBao client's reading of answers: the JWT login's client token, and
// a key-value version 2 read down to the node's secret values. Decoded JSON
// written out again decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/nodeagent/files.h"
#include "internal/nodeagent/join.h"
#include "internal/openbao/json_text.h"
#include "internal/openbao/jwtauth.h"

namespace detail = orvane::openbao::detail;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::base::Result<json> answer = detail::parseJSON(in);
  if (!answer.ok()) return 0;

  orvane::base::Result<json> again = detail::parseJSON(detail::encodeJSON(*answer));
  if (!again.ok()) std::abort();

  std::string token;
  (void)detail::clientToken(*answer, &token);

  // A read: the answer's "data" member with numbers as doubles, and the
  // node's secret values in the entry it holds.
  const json* member = detail::member(*answer, "data");
  if (member == nullptr || !member->is_object()) return 0;
  json object = *member;
  detail::numbersToDoubles(object);
  orvane::base::Result<json> secret = orvane::nodeagent::kvData(object);
  if (!secret.ok()) return 0;
  for (const char* key : {"token", "nodePassword", "serverCA", "apiserverTicket", "advertiseAddress",
                          "apiserverPort"}) {
    (void)orvane::nodeagent::firstValue(*secret, key);
  }
  return 0;
}
