/*
 * Implements the plain values that handlers exchange with the host. Names and enum values are
 * mapped in both directions, with an unknown fallback instead of a failure. The response builders
 * stack on each other: the error forms share one body and differ in the kind that classifies them.
 * Errors carry their protocol kind or HTTP status as an attached detail, which TypeOf reads back.
 */
#include "internal/plugin/types.h"

#include <array>
#include <memory>
#include <utility>

namespace orvane::plugin {
namespace {

// Serves both lookups, so a new operation needs one row here and a matching array size. A size
// larger than the rows would add a zeroed entry, and an empty name would then parse as Create.
constexpr std::array<std::pair<Operation, std::string_view>, 14> kOperations{{
    {Operation::Create, "create"},
    {Operation::Read, "read"},
    {Operation::Update, "update"},
    {Operation::Patch, "patch"},
    {Operation::Delete, "delete"},
    {Operation::List, "list"},
    {Operation::Scan, "scan"},
    {Operation::Help, "help"},
    {Operation::AliasLookahead, "alias-lookahead"},
    {Operation::ResolveRole, "resolve-role"},
    {Operation::Header, "header"},
    {Operation::Revoke, "revoke"},
    {Operation::Renew, "renew"},
    {Operation::Rollback, "rollback"},
}};

base::Error Kinded(std::string message, ErrorType type) {
  return base::Error::WithDetail(std::move(message), std::make_shared<ErrorTypeDetail>(type));
}

}  // namespace

std::string_view OperationName(Operation op) {
  for (const auto& [o, name] : kOperations) {
    if (o == op) return name;
  }
  // Reached for Operation::Unknown, which has no row in the table.
  return "unknown";
}

Operation ParseOperation(std::string_view name) {
  for (const auto& [o, n] : kOperations) {
    if (n == name) return o;
  }
  return Operation::Unknown;
}

std::string_view TokenTypeName(TokenType t) {
  switch (t) {
    case TokenType::Default: return "default";
    case TokenType::Service: return "service";
    case TokenType::Batch: return "batch";
    case TokenType::DefaultService: return "default-service";
    case TokenType::DefaultBatch: return "default-batch";
  }
  // The enum can hold any uint32_t, for instance after a cast, so numbers above 4 end up here.
  return "unknown";
}

Response Response::nothing() {
  Response r;
  r.present = false;
  return r;
}

Response Response::withData(base::json::Value object) {
  Response r;
  r.data = std::move(object);
  return r;
}

Response Response::list(std::vector<std::string> keys) {
  // The keys member is left out entirely, since the host treats an empty object, not an empty
  // list, as not found.
  if (keys.empty()) return withData(base::json::Value::Object());
  return withData(base::json::Value::Object({{"keys", base::json::Value::Strings(keys)}}));
}

Response Response::errorResponse(std::string message) {
  return withData(base::json::Value::Object({{"error", base::json::Value::String(std::move(message))}}));
}

Response Response::refusal(std::string message) {
  Response r = errorResponse(std::move(message));
  r.kind = ResponseKind::PermissionDenied;
  return r;
}

Response Response::invalidRequest(std::string message) {
  Response r = errorResponse(std::move(message));
  r.kind = ResponseKind::InvalidRequest;
  return r;
}

Response Response::signIn(Auth auth, base::json::Value data) {
  Response r;
  r.auth = std::move(auth);
  r.data = std::move(data);
  return r;
}

// Goes by the body, not by kind: a plain response whose data has a string member "error" counts as
// an error too, while a non-string one does not.
bool Response::isErrorResponse() const {
  const base::json::Value* error = data.Find("error");
  return present && error != nullptr && error->is_string();
}

const base::Error ErrPermissionDenied = Kinded("permission denied", ErrorType::PermissionDenied);
const base::Error ErrInvalidRequest = Kinded("invalid request", ErrorType::InvalidRequest);
const base::Error ErrUnsupportedOperation =
    Kinded("unsupported operation", ErrorType::UnsupportedOperation);
const base::Error ErrUnsupportedPath = Kinded("unsupported path", ErrorType::UnsupportedPath);
const base::Error ErrMustBlock = base::Error::Sentinel("the handler must run where it may block");

base::Error CodedError(int status, std::string message) {
  return base::Error::WithDetail(std::move(message), std::make_shared<base::HTTPStatus>(status));
}

base::Error UserError(std::string message) { return Kinded(std::move(message), ErrorType::User); }

// The HTTP status is looked at first, so an error that has one is Coded whatever kind is attached.
// No error at all gives Plain, the same as an error without details.
ErrorType TypeOf(const base::Error& err) {
  if (!err) return ErrorType::Plain;
  if (err.httpStatus() != 0) return ErrorType::Coded;
  if (const auto* d = err.As<ErrorTypeDetail>()) return d->type;
  return ErrorType::Plain;
}

}  // namespace orvane::plugin
