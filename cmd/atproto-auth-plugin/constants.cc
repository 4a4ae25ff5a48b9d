#include "cmd/atproto-auth-plugin/constants.h"

namespace orvane::atproto {

const RE2& handlePattern() {
  static const RE2 re(
      "^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

const RE2& didPattern() {
  static const RE2 re("^did:[a-z]+:[a-zA-Z0-9._:%-]*[a-zA-Z0-9._-]$");
  return re;
}

const std::vector<ipPrefix>& nonPublicPrefixes() {
  static const std::vector<ipPrefix> prefixes = [] {
    std::vector<ipPrefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                          "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24",
                          "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                          "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "64:ff9b::/96",
                          "64:ff9b:1::/48", "100::/64", "2001:2::/48", "2001:db8::/32", "3fff::/20",
                          "5f00::/16", "fc00::/7", "fe80::/10", "fec0::/10", "ff00::/8"}) {
      out.push_back(*parsePrefix(p));
    }
    return out;
  }();
  return prefixes;
}

const std::set<std::string>& proofMethods() {
  static const std::set<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"};
  return methods;
}

bool fullMatch(const RE2& re, const std::string& text) { return RE2::FullMatch(text, re); }

}  // namespace orvane::atproto
