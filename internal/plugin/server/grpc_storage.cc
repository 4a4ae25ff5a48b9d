/*
 * Turns each storage operation into one call to the host and waits for the answer through
 * BlockingCall. A method fills the request, passes a lambda that prepares the stub's call, then
 * checks two layers of failure: the gRPC status first, since the reply means something only when
 * that is OK, then the err text the host put into the reply.
 */
#include "internal/plugin/server/grpc_storage.h"

#include "internal/plugin/server/async/blocking_call.h"

namespace orvane::plugin::server {

using base::Error;
using base::Result;

// Falls back to a fixed text when the status carries no message, so the error still says what
// failed.
Error StatusError(const grpc::Status& status) {
  return Error::New(status.error_message().empty() ? "storage call failed"
                                                   : status.error_message());
}

Result<std::optional<std::string>> GrpcStorage::get(const base::Context& ctx,
                                                    const std::string& key) {
  pb::StorageGetArgs args;
  args.set_key(key);
  pb::StorageGetReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncGet(c, args, q); }, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  // A reply without an entry is not an error: it gives an empty optional, while an entry with an
  // empty value gives an optional holding an empty string.
  if (!reply.has_entry()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*reply.mutable_entry()->mutable_value()));
}

Error GrpcStorage::put(const base::Context& ctx, const std::string& key, std::string_view value) {
  pb::StoragePutArgs args;
  args.mutable_entry()->set_key(key);
  // Passed with its length, since a string_view need not end in a NUL and the value may contain
  // NUL bytes.
  args.mutable_entry()->set_value(value.data(), value.size());
  pb::StoragePutReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncPut(c, args, q); }, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  return Error();
}

Error GrpcStorage::remove(const base::Context& ctx, const std::string& key) {
  pb::StorageDeleteArgs args;
  args.set_key(key);
  pb::StorageDeleteReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncDelete(c, args, q); }, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  return Error();
}

Result<std::vector<std::string>> GrpcStorage::list(const base::Context& ctx,
                                                   const std::string& prefix) {
  pb::StorageListArgs args;
  args.set_prefix(prefix);
  pb::StorageListReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncList(c, args, q); }, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  // Keeps the host's order; a reply with no keys gives an empty vector, not an error.
  return std::vector<std::string>(reply.keys().begin(), reply.keys().end());
}

}  // namespace orvane::plugin::server
