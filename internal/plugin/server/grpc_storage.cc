#include "internal/plugin/server/grpc_storage.h"

#include <grpcpp/client_context.h>

namespace orvane::plugin::server {

using base::Error;
using base::Result;

CallContext::CallContext(const base::Context& ctx) {
  if (auto left = ctx.remaining()) {
    client_.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  }
  if (ctx.state()) cancel_ = ctx.onDone([this] { client_.TryCancel(); });
}

Error StatusError(const grpc::Status& status) {
  return Error::New(status.error_message().empty() ? "storage call failed"
                                                   : status.error_message());
}

Result<std::optional<std::string>> GrpcStorage::get(const base::Context& ctx,
                                                    const std::string& key) {
  CallContext call(ctx);
  pb::StorageGetArgs args;
  args.set_key(key);
  pb::StorageGetReply reply;
  grpc::Status st = stub_->Get(call.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  if (!reply.has_entry()) return std::optional<std::string>();
  return std::optional<std::string>(reply.entry().value());
}

Error GrpcStorage::put(const base::Context& ctx, const std::string& key, std::string_view value) {
  CallContext call(ctx);
  pb::StoragePutArgs args;
  args.mutable_entry()->set_key(key);
  args.mutable_entry()->set_value(std::string(value));
  pb::StoragePutReply reply;
  grpc::Status st = stub_->Put(call.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  return Error();
}

Error GrpcStorage::remove(const base::Context& ctx, const std::string& key) {
  CallContext call(ctx);
  pb::StorageDeleteArgs args;
  args.set_key(key);
  pb::StorageDeleteReply reply;
  grpc::Status st = stub_->Delete(call.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  return Error();
}

Result<std::vector<std::string>> GrpcStorage::list(const base::Context& ctx,
                                                   const std::string& prefix) {
  CallContext call(ctx);
  pb::StorageListArgs args;
  args.set_prefix(prefix);
  pb::StorageListReply reply;
  grpc::Status st = stub_->List(call.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  if (!reply.err().empty()) return Error::New(reply.err());
  return std::vector<std::string>(reply.keys().begin(), reply.keys().end());
}

namespace {

template <class Call>
Result<Nanos> TTL(const base::Context& ctx, Call call) {
  CallContext cc(ctx);
  pb::Empty args;
  pb::TTLReply reply;
  grpc::Status st = call(cc.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  return Nanos(reply.ttl());
}

}  // namespace

Result<Nanos> GrpcSystemView::defaultLeaseTTL(const base::Context& ctx) {
  return TTL(ctx, [this](auto* c, const auto& a, auto* r) { return stub_->DefaultLeaseTTL(c, a, r); });
}

Result<Nanos> GrpcSystemView::maxLeaseTTL(const base::Context& ctx) {
  return TTL(ctx, [this](auto* c, const auto& a, auto* r) { return stub_->MaxLeaseTTL(c, a, r); });
}

Result<bool> GrpcSystemView::localMount(const base::Context& ctx) {
  CallContext cc(ctx);
  pb::Empty args;
  pb::LocalMountReply reply;
  grpc::Status st = stub_->LocalMount(cc.get(), args, &reply);
  if (!st.ok()) return StatusError(st);
  return reply.local();
}

}  // namespace orvane::plugin::server
