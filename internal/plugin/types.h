// The values a backend handler sees and returns: operations, requests,
// responses, sign-ins (Auth) and the error kinds the host understands.
// Nothing here knows about protobuf or gRPC.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_value.h"

namespace orvane::plugin {

using Nanos = std::chrono::nanoseconds;
using Seconds = std::chrono::seconds;

class Storage;

// The operations the host sends. Writes arrive as Update unless the path's
// existence check says the target does not exist yet (then Create).
enum class Operation {
  Create, Read, Update, Patch, Delete, List, Scan, Help, AliasLookahead,
  ResolveRole, Header, Revoke, Renew, Rollback, Unknown,
};
std::string_view OperationName(Operation op);
Operation ParseOperation(std::string_view name);

// Token kinds, numbered as the host numbers them.
enum class TokenType : uint32_t {
  Default = 0, Service = 1, Batch = 2, DefaultService = 3, DefaultBatch = 4,
};
std::string_view TokenTypeName(TokenType t);

// A protobuf-style timestamp; the default is Go's zero time
// (0001-01-01T00:00:00Z), which the host requires on every lease.
struct Timestamp {
  static constexpr int64_t kZeroTimeSeconds = -62135596800;
  int64_t seconds = kZeroTimeSeconds;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The entity alias of a sign-in. The host fills the mount fields.
struct Alias {
  std::string name;
  std::map<std::string, std::string> metadata;
  std::string mountType;
  std::string mountAccessor;
  std::string id;
  std::string namespaceId;
  std::map<std::string, std::string> customMetadata;
  bool local = false;
};

// A sign-in. Handlers set the first block; the host fills the second, and
// a renewal receives (and must hand back) all of it.
struct Auth {
  std::string displayName;
  base::json::Value internalData;  // null when none; sent back on renewal
  std::map<std::string, std::string> metadata;
  std::vector<std::string> policies;
  std::optional<Alias> alias;
  std::vector<Alias> groupAliases;
  Nanos ttl{0};
  Nanos maxTTL{0};
  Nanos period{0};
  Nanos explicitMaxTTL{0};
  bool renewable = false;
  std::vector<std::string> boundCIDRs;
  TokenType tokenType = TokenType::Default;
  int64_t numUses = 0;
  bool noDefaultPolicy = false;

  // Host-owned; present on renewal.
  Nanos increment{0};
  Timestamp issueTime;
  std::string clientToken;
  std::string accessor;
  std::string entityId;
  std::vector<std::string> tokenPolicies;
  std::vector<std::string> identityPolicies;
};

// The client's end of the HTTP connection, as the host saw it.
struct Connection {
  std::string remoteAddr;  // IP without port
  int remotePort = 0;
};

struct Request {
  Operation operation = Operation::Unknown;
  std::string operationName;  // the wire name, also for operations we do not model
  std::string path;           // below the mount, no leading slash
  // Object, or null when the request has none. Numbers keep their literal
  // text, which field conversion needs ("1e3" is not 1000).
  base::json::Value data;
  std::string id;
  std::string mountPoint;  // e.g. "auth/mymount/"
  std::string mountType;
  std::string mountAccessor;
  std::string displayName;
  std::string entityId;
  bool unauthenticated = false;
  std::optional<Connection> connection;
  std::optional<Auth> auth;  // renewal only
  std::map<std::string, std::vector<std::string>> headers;
  Storage* storage = nullptr;  // this mount's storage, valid during the call
  // False while a storageOnly handler runs where the request arrived: it
  // may wait on storage and nothing else (see ErrMustBlock).
  bool mayBlock = true;
};

// How an error response is to be classified by the host.
enum class ResponseKind {
  Plain,           // data, or an error response (HTTP 400)
  PermissionDenied,  // refusal: error response, HTTP 403
  InvalidRequest,  // error response, HTTP 400, with the invalid-request kind
};

// What a handler answers. Response::nothing() is a Response with present == false.
struct Response {
  bool present = true;
  // Object or null. The host sees it as Go writes a map: members sorted by
  // key, so the order they are added in does not matter.
  base::json::Value data;
  std::optional<Auth> auth;
  std::vector<std::string> warnings;
  std::string redirect;
  ResponseKind kind = ResponseKind::Plain;

  static Response nothing();
  static Response withData(base::json::Value object);
  // A list answer: {"keys": [...]}, or {} when there are none (which the
  // host shows as 404).
  static Response list(std::vector<std::string> keys);
  // {"error": message}; HTTP 400.
  static Response errorResponse(std::string message);
  // Error response with the permission-denied kind; HTTP 403.
  static Response refusal(std::string message);
  // Error response with the invalid-request kind; HTTP 400.
  static Response invalidRequest(std::string message);
  // A sign-in; optional data is shown beside the auth member.
  static Response signIn(Auth auth, base::json::Value data = base::json::Value());

  bool isErrorResponse() const;
  Response& addWarning(std::string w) {
    warnings.push_back(std::move(w));
    return *this;
  }
};

// Error kinds of the protocol, attached to an Error as a detail so that
// wrapping keeps them.
enum class ErrorType : uint32_t {
  Plain = 0, User = 1, Internal = 2, Coded = 3, BadRequest = 4,
  UnsupportedOperation = 5, UnsupportedPath = 6, InvalidRequest = 7,
  PermissionDenied = 8,
};
struct ErrorTypeDetail final : base::ErrorDetail {
  explicit ErrorTypeDetail(ErrorType t) : type(t) {}
  ErrorType type;
};
// The protocol kind of an error: Coded when it carries an HTTP status, the
// attached kind otherwise, Plain by default.
ErrorType TypeOf(const base::Error& err);

extern const base::Error ErrPermissionDenied;      // "permission denied", 403
extern const base::Error ErrInvalidRequest;        // "invalid request", 400
extern const base::Error ErrUnsupportedOperation;  // "unsupported operation", 405
extern const base::Error ErrUnsupportedPath;       // "unsupported path", 404

// Answered by a storageOnly handler that finds, with mayBlock false, that
// it must wait on something other than storage after all (a lock another
// request holds, an outbound call). It must not have changed anything yet:
// the request runs again from the start on a worker, with mayBlock true.
extern const base::Error ErrMustBlock;

// An error whose HTTP status the host uses as is (a coded error).
base::Error CodedError(int status, std::string message);
// An error of the caller's making (type 1): from an existence check the host
// shows it with HTTP 400.
base::Error UserError(std::string message);

}  // namespace orvane::plugin
