// The pages the direct callback shows in the person's browser. Every text
// that comes from outside (role, handle, DID, address, reason) is escaped.
#pragma once

#include <string>
#include <string_view>

namespace orvane::atproto {

// & < > " ' as character references.
std::string htmlEscape(std::string_view text);

struct ConfirmationView {
  std::string role;
  std::string identity;   // the handle, or the DID of a sign-in by DID
  std::string did;
  std::string requester;  // the address that started the sign-in
  // Posted back with the button.
  std::string state;
  std::string code;
  std::string iss;
  std::string csrfToken;
};

// Who is signing in with which role and who asked for it, with a button that
// posts the sign-in back to the callback.
std::string confirmationPage(const ConfirmationView& v);
// The end of a sign-in in the browser: done, or refused with the reason.
// Never a token.
std::string outcomePage(bool done, std::string_view reason);

}  // namespace orvane::atproto
