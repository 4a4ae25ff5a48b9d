/*
 * Builds the HTML of the sign-in's confirmation and outcome pages as strings. confirmationPage and
 * outcomePage assemble a body, and page wraps it in the shared document shell. Escaping happens
 * where a value is inserted, through htmlEscape or hidden, so callers pass raw text and must not
 * escape it first.
 */
#include "cmd/atproto-auth-plugin/html_page.h"

namespace orvane::atproto {
namespace {

// Escapes the title but inserts the body as it is, so whoever builds the body must already have
// escaped the outside text in it. The no-referrer policy matters because the callback's address
// can carry the state and code, which would otherwise go along in a Referer header.
std::string page(std::string_view title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
         htmlEscape(title) +
         "</title>\n<style>body{font-family:system-ui,sans-serif;max-width:36em;margin:4em auto;padding:0 1em}"
         "dt{font-weight:600}dd{margin:0 0 .8em 0;word-break:break-all}"
         "button{font-size:1em;padding:.5em 1.2em}</style>\n</head>\n<body>\n" +
         body + "</body>\n</html>\n";
}

// The value stands between double quotes, so escaping the quote character keeps it from ending the
// attribute early.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + htmlEscape(name) + "\" value=\"" + htmlEscape(value) + "\">\n";
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  // A lower bound only: the string grows further when a character becomes a longer reference.
  out.reserve(text.size());
  // One pass over the input, so the ampersand of a reference just written is not escaped again:
  // a<b becomes a&lt;b, while an input of &lt; becomes &amp;lt;.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string confirmationPage(const ConfirmationView& v) {
  std::string body = "<h1>Confirm the OpenBao sign-in</h1>\n"
                     "<p>Someone asked OpenBao for a token in your name. Confirm only when you started this "
                     "sign-in yourself, from the address below.</p>\n<dl>\n";
  body += "<dt>Role</dt><dd id=\"role\">" + htmlEscape(v.role) + "</dd>\n";
  body += "<dt>Signing in as</dt><dd id=\"identity\">" + htmlEscape(v.identity) + "</dd>\n";
  // For a sign-in by DID the callback sets identity to the DID itself, so a second row would only
  // repeat it.
  if (v.identity != v.did) body += "<dt>DID</dt><dd id=\"did\">" + htmlEscape(v.did) + "</dd>\n";
  body += "<dt>Requested from</dt><dd id=\"requester\">" + htmlEscape(v.requester.empty() ? "unknown" : v.requester) +
          "</dd>\n</dl>\n";
  // No action: the form posts back to this very callback. OpenBao lets a
  // raw answer set no X-Frame-Options, so the button shows only when the
  // page is not framed by another site that could trick the person into
  // pressing it.
  body += "<form id=\"confirm\" method=\"post\" style=\"display:none\">\n" + hidden("state", v.state) +
          hidden("code", v.code) + hidden("iss", v.iss) + hidden("csrf_token", v.csrfToken) +
          "<button type=\"submit\">Sign in</button>\n</form>\n"
          "<script>if (window.top === window.self) document.getElementById(\"confirm\").style.display = \"block\";"
          "</script>\n<noscript><p>This page needs JavaScript to show its button.</p></noscript>\n";
  body += "<p>If you did not start it, close this page: nobody gets a token.</p>\n";
  return page("Confirm the OpenBao sign-in", body);
}

// The reason is used only for a refusal, and it is escaped here.
std::string outcomePage(bool done, std::string_view reason) {
  if (done) {
    return page("Signed in",
                "<h1 id=\"outcome\">Signed in</h1>\n<p>You can close this page; the program that asked for the "
                "sign-in has its token now or in a moment.</p>\n");
  }
  return page("Sign-in refused",
              "<h1 id=\"outcome\">Sign-in refused</h1>\n<p id=\"reason\">" + htmlEscape(reason) + "</p>\n");
}

}  // namespace orvane::atproto
