#include "api/v1alpha1/json_document.h"

#include "internal/base/json.h"

namespace orvane::api::v1alpha1 {

namespace {

// The library's messages start with "[json.exception.<name>.<id>] ".
std::string PlainMessage(const char* what) {
  std::string_view text(what);
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

base::Result<JSON> ParseDocument(std::string_view text) {
  // The library skips a byte-order mark; Go refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return base::Error::New("v1alpha1: invalid JSON: byte-order mark before the value");
  }
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    return base::Error::New("v1alpha1: invalid JSON: " + PlainMessage(e.what()));
  }
}

std::string DumpDocument(const JSON& doc) {
  try {
    return base::json::EscapeHTMLLikeGo(doc.dump(-1, ' ', false, JSON::error_handler_t::replace));
  } catch (const JSON::exception&) {
    // Not reachable: records hold only texts, integers and booleans, and
    // invalid UTF-8 is replaced rather than refused.
    return "null";
  }
}

}  // namespace orvane::api::v1alpha1
