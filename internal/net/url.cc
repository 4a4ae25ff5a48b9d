/*
 * Parsing cuts a URL from the outside in (fragment, scheme, query, authority, path), decodes the
 * host, user information, path and fragment, and stops at the first piece that fails. Writing
 * escapes the decoded parts again, and a path or fragment goes out in its original escaping while
 * that still matches. Both directions take their rules from shouldEscape, chosen by an Encoding
 * mode, so a change there moves what is accepted as well as what is written. Resolving a reference
 * works on escaped paths and stores the result through setPath, which keeps path and rawPath a
 * matching pair.
 */
#include "internal/net/url.h"

#include "internal/base/quote.h"

#include <algorithm>

namespace orvane::net {
namespace {

using base::Error;
using base::Result;

// The part of a URL that a text belongs to. The same byte can be literal in one part and escaped
// in another: "/" stays as it is in Path but becomes "%2F" in PathSegment.
enum class Encoding { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with isHex; any other character gives a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Covers ASCII only, so bytes of a UTF-8 sequence are not alphanumeric and end up percent-encoded.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  // Brackets and colons stay literal so that "[::1]:80" survives. "%" is not in the list, which is
  // why a decoded zone's "%" is written back as "%25".
  if (mode == Encoding::Host || mode == Encoding::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Encoding::Path:
          // Only "?" would end the path early; the other characters of this group can stand in it
          // unescaped.
          return c == '?';
        case Encoding::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::QueryComponent:
          return true;
        case Encoding::Fragment:
          return false;
        // Only "/", "?" and "@" get this far in Host and Zone mode, and the last return has them
        // escaped.
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The first pass checks the whole text and the second decodes it, so the second can read two
// digits after each "%" without testing bounds again.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it
        // stands.
        std::string_view bad = s.substr(i, 3);
        return Error::New("invalid URL escape " + base::Quote(bad));
      }
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte. A host may escape non-ASCII bytes ("%C3") but
      // not ASCII ones ("%41"), with "%25" as the one exception.
      if (mode == Encoding::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return Error::New("invalid URL escape " + base::Quote(esc));
      }
      // A zone may escape more than a host: "%25", a space, and whatever a host could hold
      // literally. So "%41" passes and "%2F" is refused.
      if (mode == Encoding::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, Encoding::Host)) {
          return Error::New("invalid URL escape " + base::Quote(esc));
        }
      }
      i += 3;
      continue;
    }
    // Bytes from 0x80 up pass unescaped, so a host written in plain UTF-8 is accepted, while an
    // ASCII space is refused.
    if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error::New("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (s[i] == '+' && mode == Encoding::QueryComponent) {
      // Only query text uses "+" for a space: "a+b" becomes "a b" here and stays "a+b" in the
      // other modes.
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

std::string escape(std::string_view s, Encoding mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15, the range of kHex. Escaping goes byte by byte,
  // so a two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : s) {
    if (c == ' ' && mode == Encoding::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Tells whether text kept from the input may be written out unchanged. "%" passes without a look
// at its digits, so callers must still unescape the text to learn whether the escapes are well
// formed.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// A lone ":" counts as a valid, empty port. The number has no upper limit here: ":99999" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs on the text before decoding, hence the "%". "@" is allowed because parseAuthority splits at
// the last one, which leaves earlier ones in the user information.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + base::Quote(colonPort) + " after host");
    }
    // "[fe80::1%25en0]:80" is decoded in three pieces, "[fe80::1", "%25en0" and "]:80", because
    // the zone follows looser escape rules than the rest. The result is "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Encoding::Zone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(i), Encoding::Host);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Whatever follows the last colon must be a port, so "host:http" is refused and "host:" is
    // not.
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + base::Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Encoding::Host);
}

// The host is parsed before the user information, so its error is the one reported when both are
// bad. u.host is already set when the user information fails; the caller drops u in that case.
Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return Error();
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Error::New("net/url: invalid userinfo");
  UserInfo user;
  // The first colon ends the name: "a:b:c" is user "a" with password "b:c". Without a colon the
  // password stays unset, which differs from the empty password of "a:", and String() writes the
  // two differently.
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Encoding::UserPassword);
  if (!name.ok()) return name.error();
  user.username = *name;
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Encoding::UserPassword);
    if (!pass.ok()) return pass.error();
    user.password = *pass;
  }
  u.user = std::move(user);
  return Error();
}

// Decodes an escaped part into decoded; raw keeps the escaped text only when
// escaping decoded again would not give it back.
Error setEscaped(std::string_view escaped, Encoding mode, std::string& decoded, std::string& raw) {
  auto text = unescape(escaped, mode);
  if (!text.ok()) return text.error();
  decoded = *text;
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so raw stays empty. "/a%2Fb"
  // decodes to "/a/b", which would be written with a plain slash, so raw keeps the original.
  raw = escape(decoded, mode) == escaped ? std::string() : std::string(escaped);
  return Error();
}

Error setPath(URL& u, std::string_view p) { return setEscaped(p, Encoding::Path, u.path, u.rawPath); }

Error setFragment(URL& u, std::string_view f) {
  return setEscaped(f, Encoding::Fragment, u.fragment, u.rawFragment);
}

bool containsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, a UTF-8 byte would be negative and pass for a control character
    // without this cast.
    unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// The scheme and the rest, as Go's getScheme splits them.
Error getScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit, "+", "-" or ".", so the text is treated as having
      // none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      *scheme = std::string(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return Error();
    }
    // Any other character before a colon rules a scheme out: "/a:b" stops at the slash and is all
    // rest.
    break;
  }
  scheme->clear();
  *rest = raw;
  return Error();
}

Result<URL> parseWithoutFragment(std::string_view raw) {
  if (containsCTLByte(raw)) return Error::New("net/url: invalid control character in URL");
  URL u;
  // "*" alone is the request target of a server-wide OPTIONS request, not a relative path to take
  // apart.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (Error err = getScheme(raw, &u.scheme, &rest)) return err;
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a leading slash, text after a scheme is opaque, as in "mailto:a@b". With no scheme it
  // is a relative path, whose first segment may not hold a colon because it could be mistaken for
  // a scheme: "1a:b" is refused, "./a:b" is fine.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  bool twoSlashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool threeSlashes = twoSlashes && rest.size() >= 3 && rest[2] == '/';
  if ((!u.scheme.empty() || !threeSlashes) && twoSlashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      // The path has to be taken before authority is shortened, since both are views cut from the
      // same text.
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error err = parseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  if (Error err = setPath(u, rest)) return err;
  return u;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  auto u = parseWithoutFragment(main);
  if (!u.ok()) {
    return Error::Wrapped("parse " + base::Quote(main) + ": " + u.error().message(), u.error());
  }
  if (hash == std::string_view::npos) return u;
  std::string_view frag = text.substr(hash + 1);
  // An empty fragment leaves no trace: "a#" is written back as "a".
  if (frag.empty()) return u;
  if (Error err = setFragment(*u, frag)) {
    return Error::Wrapped("parse " + base::Quote(text) + ": " + err.message(), err);
  }
  return u;
}

std::string URL::hostname() const {
  std::string h = host;
  // "[::1]:80" gives "::1". In "[::1]" the last colon is followed by "1]", which is no port, so
  // nothing is cut before the brackets go.
  size_t colon = h.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) {
    h.resize(colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string URL::port() const {
  size_t colon = host.rfind(':');
  // The same test as in hostname(), so both agree on where the host ends.
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    return host.substr(colon + 1);
  }
  return "";
}

std::string URL::escapedPath() const {
  // The fields are public, so path may have been changed since parsing. rawPath counts only while
  // it still decodes to path; otherwise the default escaping is used.
  if (!rawPath.empty() && validEncoded(rawPath, Encoding::Path)) {
    auto p = unescape(rawPath, Encoding::Path);
    if (p.ok() && *p == path) return rawPath;
  }
  // The default escaping would turn this into "%2A".
  if (path == "*") return "*";
  return escape(path, Encoding::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Encoding::Fragment)) {
    auto f = unescape(rawFragment, Encoding::Fragment);
    if (f.ok() && *f == fragment) return rawFragment;
  }
  return escape(fragment, Encoding::Fragment);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          out += "//";
          authority = true;
        }
        if (user) {
          out += escape(user->username, Encoding::UserPassword);
          if (user->password) {
            out += ':';
            out += escape(*user->password, Encoding::UserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, Encoding::Host);
      }
    }
    std::string p = escapedPath();
    // Without the slash, the path "x" after the host "h" would read back as the host "hx".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Without an authority, a path written as "//x" would read back as host
    // x; "/." keeps it a path (only reachable when the raw path had to be
    // re-escaped, as an escaped "%2f%2f" is otherwise kept as written).
    if (!authority && p.starts_with("//")) out += "/.";
    // With nothing written so far, a path such as "a:b" would read back as the scheme "a", so it
    // becomes "./a:b".
    if (out.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

namespace {

// RFC 3986 5.2: the reference's path merged into the base's, with dot
// segments removed.
std::string resolvePath(const std::string& base, const std::string& ref) {
  // Both paths are in escaped form, so a "%2F" inside a segment is not taken for a separator. An
  // empty ref leaves base alone apart from its dot segments.
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    // Keeps base up to its last slash: "/a/b" with "c" gives "/a/c".
    full = (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // dst always starts with a slash, and first means that no separator is due before the next
  // segment. In "/a/../b" the empty segment before the first slash clears first, "a" makes "//a",
  // ".." cuts that back to "/", and "b" makes "//b", which the end trims to "/b".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so a surplus ".." stays at the root: "/../a" gives "/a".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/.." gives "/a/" rather than "/a".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

URL resolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  // A reference with its own scheme or authority takes nothing more from base; only its dot
  // segments are removed. The result of setPath can be ignored because escapedPath() returns text
  // that decodes, and dropping whole segments breaks no escape.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)setPath(url, resolvePath(ref.escapedPath(), ""));
    return url;
  }
  // parseURL sets opaque only together with a scheme, so this serves a URL whose fields were
  // filled in by hand.
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    return url;
  }
  // A reference without path and query, such as "#top", stays on the base document and keeps its
  // query. A bare "?" does not: it asks for an empty query.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.rawFragment = base.rawFragment;
    }
  }
  url.host = base.host;
  url.user = base.user;
  (void)setPath(url, resolvePath(base.escapedPath(), ref.escapedPath()));
  return url;
}

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Encoding::PathSegment); }

std::string queryEscape(std::string_view s) { return escape(s, Encoding::QueryComponent); }

std::string encodeForm(const FormValues& values) {
  // Sorts a copy, so the caller's order is left alone.
  FormValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Each pair adds at least "=", so out is empty only before the first pair, even when keys are
    // empty.
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

FormValues parseQuery(std::string_view query) {
  FormValues out;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // A pair shorter than the rest was ended by "&", which is skipped too. An empty pair therefore
    // still moves the loop forward.
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the key "a" with the value "b=c".
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Encoding::QueryComponent);
    if (!key.ok()) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = unescape(pair.substr(eq + 1), Encoding::QueryComponent);
      if (!v.ok()) continue;
      value = *v;
    }
    out.emplace_back(*key, value);
  }
  return out;
}

}  // namespace orvane::net
