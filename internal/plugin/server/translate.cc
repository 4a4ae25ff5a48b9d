/*
 * Copies requests, replies, auth data and errors field by field between the plugin's own structs
 * and the protobuf messages, sharing no state between calls. Optional parts such as the alias,
 * auth and connection are written only when present, so absent stays distinct from empty. JSON
 * travels as text inside message fields: bad request data is an error, while bad internal data in
 * an auth is tolerated. ReplyToProto turns a handler's result into a response, an error or both.
 */
#include "internal/plugin/server/translate.h"

#include "internal/base/json.h"

namespace orvane::plugin::server {
namespace {

Alias AliasFromProto(const logical::Alias& in) {
  Alias a;
  a.name = in.name();
  a.metadata.insert(in.metadata().begin(), in.metadata().end());
  a.mountType = in.mount_type();
  a.mountAccessor = in.mount_accessor();
  a.id = in.id();
  a.namespaceId = in.namespace_id();
  a.customMetadata.insert(in.custom_metadata().begin(), in.custom_metadata().end());
  a.local = in.local();
  return a;
}

void AliasToProto(const Alias& in, logical::Alias* out) {
  out->set_name(in.name);
  out->mutable_metadata()->insert(in.metadata.begin(), in.metadata.end());
  out->set_mount_type(in.mountType);
  out->set_mount_accessor(in.mountAccessor);
  out->set_id(in.id);
  out->set_namespace_id(in.namespaceId);
  out->mutable_custom_metadata()->insert(in.customMetadata.begin(), in.customMetadata.end());
  out->set_local(in.local);
}

// Text that does not parse becomes a default-constructed value, so unreadable internal data does
// not fail the whole request.
base::json::Value ParseOrNull(const std::string& text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  return v.ok() ? std::move(*v) : base::json::Value();
}

}  // namespace

std::string JsonText(const base::json::Value& value) { return base::json::CompactSorted(value); }

Auth AuthFromProto(const pb::Auth& in) {
  Auth a;
  a.displayName = in.display_name();
  a.internalData = ParseOrNull(in.internal_data());
  a.metadata.insert(in.metadata().begin(), in.metadata().end());
  a.policies.assign(in.policies().begin(), in.policies().end());
  if (in.has_alias()) a.alias = AliasFromProto(in.alias());
  for (const auto& g : in.group_aliases()) a.groupAliases.push_back(AliasFromProto(g));
  // Without lease options the durations, renewable flag and issue time keep the defaults of Auth.
  if (in.has_lease_options()) {
    const auto& lo = in.lease_options();
    // Durations travel as bare integers that AuthToProto writes back with count(). The unit is
    // therefore part of the protocol: in nanoseconds, one hour is 3600000000000.
    a.ttl = Nanos(lo.ttl());
    a.maxTTL = Nanos(lo.maxttl());
    a.renewable = lo.renewable();
    a.increment = Nanos(lo.increment());
    if (lo.has_issue_time()) {
      a.issueTime.seconds = lo.issue_time().seconds();
      a.issueTime.nanos = lo.issue_time().nanos();
    }
  }
  a.period = Nanos(in.period());
  a.explicitMaxTTL = Nanos(in.explicit_max_ttl());
  a.boundCIDRs.assign(in.bound_cidrs().begin(), in.bound_cidrs().end());
  // The number is cast unchecked, here and in AuthToProto, so the enumerators' values are the wire
  // format and must not be renumbered.
  a.tokenType = static_cast<TokenType>(in.token_type());
  a.numUses = in.num_uses();
  a.noDefaultPolicy = in.no_default_policy();
  a.clientToken = in.client_token();
  a.accessor = in.accessor();
  a.entityId = in.entity_id();
  a.tokenPolicies.assign(in.token_policies().begin(), in.token_policies().end());
  a.identityPolicies.assign(in.identity_policies().begin(), in.identity_policies().end());
  return a;
}

// Appends to the repeated fields, so out should be a fresh message; converting twice into the same
// one would list each policy twice.
void AuthToProto(const Auth& a, pb::Auth* out) {
  // Created even when the durations are zero, so a reader finds lease options on every auth
  // written here.
  auto* lo = out->mutable_lease_options();
  lo->set_ttl(a.ttl.count());
  lo->set_maxttl(a.maxTTL.count());
  lo->set_renewable(a.renewable);
  lo->set_increment(a.increment.count());
  // The host refuses a lease without an issue time.
  lo->mutable_issue_time()->set_seconds(a.issueTime.seconds);
  lo->mutable_issue_time()->set_nanos(a.issueTime.nanos);
  out->set_internal_data(JsonText(a.internalData));
  out->set_display_name(a.displayName);
  for (const auto& p : a.policies) out->add_policies(p);
  out->mutable_metadata()->insert(a.metadata.begin(), a.metadata.end());
  out->set_client_token(a.clientToken);
  out->set_accessor(a.accessor);
  out->set_period(a.period.count());
  out->set_num_uses(a.numUses);
  out->set_entity_id(a.entityId);
  // Guarded because calling mutable_alias alone would mark an alias as present.
  if (a.alias) AliasToProto(*a.alias, out->mutable_alias());
  for (const auto& g : a.groupAliases) AliasToProto(g, out->add_group_aliases());
  for (const auto& c : a.boundCIDRs) out->add_bound_cidrs(c);
  for (const auto& p : a.tokenPolicies) out->add_token_policies(p);
  for (const auto& p : a.identityPolicies) out->add_identity_policies(p);
  out->set_explicit_max_ttl(a.explicitMaxTTL.count());
  out->set_token_type(static_cast<uint32_t>(a.tokenType));
  out->set_no_default_policy(a.noDefaultPolicy);
}

base::Result<Request> RequestFromProto(const pb::Request& in) {
  Request r;
  // The received text is kept beside the parsed value, so RequestToProto can send back the same
  // name even if ParseOperation does not know it.
  r.operationName = in.operation();
  r.operation = ParseOperation(in.operation());
  r.path = in.path();
  // Empty data is valid and leaves r.data at its default; without this check it would reach the
  // parser, and empty text is not JSON.
  if (!in.data().empty()) {
    base::Result<base::json::Value> data = base::json::Parse(in.data());
    if (!data.ok()) return base::Error::New("invalid request data: not JSON");
    r.data = std::move(*data);
  }
  r.id = in.id();
  r.mountPoint = in.mount_point();
  r.mountType = in.mount_type();
  r.mountAccessor = in.mount_accessor();
  r.displayName = in.display_name();
  r.entityId = in.entity_id();
  r.unauthenticated = in.unauthenticated();
  if (in.has_connection()) {
    r.connection = Connection{in.connection().remote_addr(), in.connection().remote_port()};
  }
  if (in.has_auth()) r.auth = AuthFromProto(in.auth());
  for (const auto& [name, h] : in.headers()) {
    // Indexing creates the entry first, so a header without values is kept with an empty list.
    r.headers[name].assign(h.header().begin(), h.header().end());
  }
  return r;
}

void RequestToProto(const Request& in, pb::Request* out) {
  out->set_id(in.id);
  // The original text wins; the name derived from the enum serves requests built without one.
  out->set_operation(in.operationName.empty() ? std::string(OperationName(in.operation))
                                              : in.operationName);
  out->set_path(in.path);
  out->set_data(base::json::Compact(in.data));
  out->set_mount_point(in.mountPoint);
  out->set_mount_type(in.mountType);
  out->set_mount_accessor(in.mountAccessor);
  out->set_display_name(in.displayName);
  out->set_entity_id(in.entityId);
  out->set_unauthenticated(in.unauthenticated);
  if (in.connection) {
    out->mutable_connection()->set_remote_addr(in.connection->remoteAddr);
    out->mutable_connection()->set_remote_port(in.connection->remotePort);
  }
  if (in.auth) AuthToProto(*in.auth, out->mutable_auth());
  for (const auto& [name, values] : in.headers) {
    // Bound by reference, since indexing a protobuf map inserts the entry and the values must be
    // added to it, not to a copy.
    auto& h = (*out->mutable_headers())[name];
    for (const auto& v : values) h.add_header(v);
  }
}

void ErrorToProto(const base::Error& err, pb::ProtoError* out) {
  ErrorType type = TypeOf(err);
  out->set_err_type(static_cast<uint32_t>(type));
  out->set_err_msg(err.message());
  // Other error types leave the code unset, so the host has to judge them by type and message.
  if (type == ErrorType::Coded) out->set_err_code(err.httpStatus());
}

// A failed result writes just the error, and a result that is not present writes nothing at all.
// Otherwise the response is filled, and two kinds add an error beside it.
void ReplyToProto(const base::Result<Response>& result, pb::HandleRequestReply* out) {
  if (!result.ok()) {
    ErrorToProto(result.error(), out->mutable_err());
    return;
  }
  const Response& r = *result;
  // Must come before mutable_response, which would mark a response as present even with no field
  // set.
  if (!r.present) return;
  // Data that is not an object, such as an array or a string, is sent as null too, not as its own
  // text.
  auto* resp = out->mutable_response();
  // The host parses data as an object or null, never "".
  resp->set_data(r.data.is_object() ? JsonText(r.data) : "null");
  for (const auto& w : r.warnings) resp->add_warnings(w);
  resp->set_redirect(r.redirect);
  if (r.auth) AuthToProto(*r.auth, resp->mutable_auth());
  // The error is added to the filled response, so data and warnings still go out with a denied or
  // invalid request.
  if (r.kind == ResponseKind::PermissionDenied) {
    ErrorToProto(ErrPermissionDenied, out->mutable_err());
  } else if (r.kind == ResponseKind::InvalidRequest) {
    ErrorToProto(ErrInvalidRequest, out->mutable_err());
  }
}

}  // namespace orvane::plugin::server
