// URL parsing and writing with the platform's rules: what counts as user
// information, a fragment or an empty host decides what the guard accepts.
#include <gtest/gtest.h>

#include "internal/net/url.h"

namespace orvane::net {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string text;
    std::string scheme, host, path, query, fragment;
    bool user;
  };
  // The scheme is lowercased, while the host keeps its case and its port. Path and IPv6 zone are
  // stored decoded, so "%25eth0" becomes "%eth0". With two "@" signs the last one starts the host.
  // "host:8080/cb" has the scheme "host", and what follows is neither host nor path. An empty
  // fragment reads the same as none.
  const std::vector<Case> cases = {
      {"HTTPS://H.Example:443/x?y=1#z", "https", "H.Example:443", "/x", "y=1", "z", false},
      {"https://@h/", "https", "h", "/", "", "", true},
      {"https://:@h/", "https", "h", "/", "", "", true},
      {"https://u:p@h/", "https", "h", "/", "", "", true},
      {"https://h/#", "https", "h", "/", "", "", false},
      {"https:///path", "https", "", "/path", "", "", false},
      {"https:", "https", "", "", "", "", false},
      {"mailto:a@b", "mailto", "", "", "", "", false},
      {"//h/cb", "", "h", "/cb", "", "", false},
      {"/cb", "", "", "/cb", "", "", false},
      {"host:8080/cb", "host", "", "", "", "", false},
      {"https://h:/", "https", "h:", "/", "", "", false},
      {"https://[fe80::1%25eth0]:443/", "https", "[fe80::1%eth0]:443", "/", "", "", false},
      {"https://h/a b/%C3%A9", "https", "h", "/a b/\xc3\xa9", "", "", false},
      {"https://a@b@h/", "https", "h", "/", "", "", true},
  };
  for (const Case& c : cases) {
    auto u = parseURL(c.text);
    // ASSERT rather than EXPECT, since the lines below dereference the result.
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
    EXPECT_EQ(u->user.has_value(), c.user) << c.text;
  }
}

// A percent escape in a host name is refused even when it is well formed, as "%41" is. A scheme
// may not be empty or begin with a digit, and a port must be numeric.
TEST(ParseURL, Refusals) {
  for (const char* text : {"ht tp://x", " https://h/", "https://h/\x01", "https://h/%zz", "https://h:port/",
                           "https://[::1/", "https://ex%41mple/", "https://h ost/", ":foo", "1a:b"}) {
    EXPECT_FALSE(parseURL(text).ok()) << text;
  }
  EXPECT_EQ(parseURL("https://h/%zz").error().message(), "parse \"https://h/%zz\": invalid URL escape \"%zz\"");
}

// An escaped path that is already valid is written as it came, so "%2F" does not turn into a
// separator. Otherwise the decoded path is escaped afresh: "%2f%2f\xa3h" decodes to "//\xa3h", and
// "/." goes in front so that the result does not read as a host.
TEST(ParseURL, WrittenBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h/%7Euser", "https://h/%7Euser"},
      {"https://h/a%2Fb", "https://h/a%2Fb"},
      {"https://h/a b", "https://h/a%20b"},
      {"https://h/\xc3\xa9", "https://h/%C3%A9"},
      {"https://h/?", "https://h/?"},
      {"HTTPS://H:443/x", "https://H:443/x"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/"},
      {"https://h/p#a b", "https://h/p#a%20b"},
      // A relative path that begins "//" stays a path, never a host.
      {"%2f%2fh", "%2f%2fh"},
      {"%2f%2f\xa3h", "/.//%A3h"},
      {"http:/%2f%2f\xa3h", "http:/.///%A3h"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parseURL(in)->String(), out) << in;
}

TEST(ParseURL, HostnameAndPort) {
  // hostname() drops the brackets that an IPv6 host needs in a URL, and port() is empty when the
  // text gives none.
  auto u = parseURL("https://[::1]:8443/x");
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "8443");
  u = parseURL("https://Example.com/x");
  EXPECT_EQ(u->hostname(), "Example.com");
  EXPECT_EQ(u->port(), "");
}

TEST(Form, EncodeSortsAndEscapes) {
  // The keys are out of order on purpose, as the output must be sorted by key. Of the marks in
  // "b", "~", "-", "." and "_" stay bare, and "é" is escaped byte by byte.
  FormValues v = {{"scope", "atproto transition:generic"},
                  {"redirect_uri", "https://app.example/cb?x=1&y=2"},
                  {"b", "~-._*'()!$/:@\xc3\xa9"},
                  {"empty", ""},
                  {"response_type", "code"}};
  EXPECT_EQ(encodeForm(v),
            "b=~-._%2A%27%28%29%21%24%2F%3A%40%C3%A9&empty=&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1%26y%3D2"
            "&response_type=code&scope=atproto+transition%3Ageneric");
  // Pairs with a bad escape or a semicolon are dropped while the rest survive. A key without "="
  // gets an empty value.
  EXPECT_EQ(parseQuery("z=1&prompt=login&bad=%zz&semi=a;b&flag&sp=a+b"),
            (FormValues{{"z", "1"}, {"prompt", "login"}, {"flag", ""}, {"sp", "a b"}}));
}

TEST(PathUnescape, SegmentRules) {
  EXPECT_EQ(*pathUnescape("example.com%3A8443"), "example.com:8443");
  // In a path "+" is a plain character, whereas parseQuery above turns it into a space.
  EXPECT_EQ(*pathUnescape("a%2Fb+c"), "a/b+c");
  // "%" and "%z" end before the escape is complete, so the decoder must check the length before it
  // reads two digits.
  for (const char* bad : {"%", "%z", "%zz"}) EXPECT_FALSE(pathUnescape(bad).ok()) << bad;
}

}  // namespace
}  // namespace orvane::net
