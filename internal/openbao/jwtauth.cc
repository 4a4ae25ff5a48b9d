/*
 * Logs in with a JWT and returns the client token from the answer. LoginJWT builds the path and
 * body, posts them through request, and then checks in a fixed order: transport error, status,
 * JSON shape, empty token. The body is parsed only after a 2xx status, so an error page in some
 * other format is still reported as a ResponseError.
 */
#include "internal/openbao/jwtauth.h"

#include "internal/base/strings.h"
#include "internal/base/json.h"
#include "internal/openbao/answer.h"
#include "internal/openbao/openbao.h"

namespace orvane::openbao {

namespace detail {

// Inner slashes stay: "/team/jwt/" gives "auth/team/jwt/login".
std::string loginPath(std::string_view mount) {
  while (!mount.empty() && mount.front() == '/') mount.remove_prefix(1);
  while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
  return base::Str("auth/", mount, "/login");
}

namespace {

struct LoginBody {
  std::string JWT;
  std::string Role;
  ORVANE_JSON_FIELDS(LoginBody, Req("jwt", &Self::JWT), Req("role", &Self::Role));
};

}  // namespace

std::string loginBody(std::string_view role, std::string_view jwt) {
  // The fields are filled by position, so the JWT goes first although it is the second parameter.
  return base::json::Encode(LoginBody{std::string(jwt), std::string(role)});
}

// *token is written only once every check has passed, so each early return leaves it as the caller
// set it.
std::string clientToken(const base::json::Value& answer, std::string* token) {
  auto mismatch = [](const base::json::Value& v, std::string_view field, std::string_view type) {
    return base::Str("json: cannot unmarshal ", base::json::KindName(v.kind()), " into ", field,
                     " of type ", type);
  };
  if (answer.is_null()) return "";
  if (!answer.is_object()) return mismatch(answer, "the answer", "object");
  const base::json::Value* auth = member(answer, "auth");
  if (auth == nullptr || auth->is_null()) return "";
  if (!auth->is_object()) return mismatch(*auth, "auth", "object");
  const base::json::Value* ct = member(*auth, "client_token");
  if (ct == nullptr || ct->is_null()) return "";
  if (!ct->is_string()) return mismatch(*ct, "auth.client_token", "string");
  *token = ct->text();
  return "";
}

}  // namespace detail

base::Result<std::string> Client::LoginJWT(const base::Context& ctx, std::string_view mount,
                                           std::string_view role, std::string_view jwt) const {
  const std::string path = detail::loginPath(mount);
  const std::string body = detail::loginBody(role, jwt);
  base::Result<Answer> got = request(ctx, "POST", path, &body);
  if (!got.ok()) return got.error();
  const std::string trimmed = base::TrimSpace(got->body);
  if (got->status < 200 || got->status > 299) {
    return ResponseError("POST", path, got->status, trimmed).err();
  }

  std::string token;
  base::Result<base::json::Value> answer = base::json::Parse(got->body);
  // A syntax error and a wrong shape both land in why and share one message; an empty why means
  // neither occurred.
  const std::string why =
      answer.ok() ? detail::clientToken(*answer, &token) : answer.error().message();
  if (!why.empty()) {
    return base::Error::New(base::Str("openbao: ", path, " returned a body that is not JSON: ", why,
                                      " (", trimmed, ")"));
  }
  // A null answer, a missing or null auth or client_token, and an empty token string all end here.
  if (token.empty()) {
    return base::Error::New(
        base::Str("openbao: ", path, " answered without a client token (", trimmed, ")"));
  }
  return token;
}

}  // namespace orvane::openbao
