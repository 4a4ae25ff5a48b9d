/*
 * Compiles each pattern on the first call of its function and returns the same object from then
 * on; the local statics are initialized once even when several threads call together.
 */
#include "internal/nodeagent/patterns.h"

namespace orvane::nodeagent {

namespace {
const RE2& compiled(const char* expr) {
  // Leaked on purpose: patterns live for the whole process.
  return *new RE2(expr);
}
}  // namespace

const RE2& sha256Pattern() {
  static const RE2& p = compiled("^[0-9a-f]{64}$");
  return p;
}
const RE2& originPattern() {
  static const RE2& p = compiled("^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?$");
  return p;
}
const RE2& safeNamePattern() {
  static const RE2& p = compiled("^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$");
  return p;
}
const RE2& ipv4AddressPattern() {
  static const RE2& p = compiled("^([0-9]{1,3}\\.){3}[0-9]{1,3}$");
  return p;
}
const RE2& portPattern() {
  static const RE2& p = compiled("^[0-9]{1,5}$");
  return p;
}
const RE2& ticketPattern() {
  static const RE2& p = compiled("^[a-z0-9]+$");
  return p;
}

bool matches(const RE2& pattern, std::string_view text) {
  // PartialMatch searches anywhere in the text, so the whole-text rule rests on the ^ and $ in
  // each pattern; one without them would accept a fragment.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace orvane::nodeagent
