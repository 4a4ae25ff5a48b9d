#include "api/v1alpha1/json_document.h"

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

// Go also escapes these; they can only occur inside strings, so a plain
// scan of the compact text is enough.
std::string EscapeLikeGo(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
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
    return EscapeLikeGo(doc.dump(-1, ' ', false, JSON::error_handler_t::replace));
  } catch (const JSON::exception&) {
    // Not reachable: records hold only texts, integers and booleans, and
    // invalid UTF-8 is replaced rather than refused.
    return "null";
  }
}

}  // namespace orvane::api::v1alpha1
