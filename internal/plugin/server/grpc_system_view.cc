#include "internal/plugin/server/grpc_system_view.h"

#include "internal/plugin/server/async/blocking_call.h"
#include "internal/plugin/server/grpc_storage.h"

namespace orvane::plugin::server {

using base::Result;

Result<Nanos> GrpcSystemView::defaultLeaseTTL(const base::Context& ctx) {
  pb::Empty args;
  pb::TTLReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncDefaultLeaseTTL(c, args, q); },
      &reply);
  if (!st.ok()) return StatusError(st);
  return Nanos(reply.ttl());
}

Result<Nanos> GrpcSystemView::maxLeaseTTL(const base::Context& ctx) {
  pb::Empty args;
  pb::TTLReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncMaxLeaseTTL(c, args, q); },
      &reply);
  if (!st.ok()) return StatusError(st);
  return Nanos(reply.ttl());
}

Result<bool> GrpcSystemView::localMount(const base::Context& ctx) {
  pb::Empty args;
  pb::LocalMountReply reply;
  grpc::Status st = async::BlockingCall(
      loop_, ctx, [&](auto* c, auto* q) { return stub_->PrepareAsyncLocalMount(c, args, q); },
      &reply);
  if (!st.ok()) return StatusError(st);
  return reply.local();
}

}  // namespace orvane::plugin::server
