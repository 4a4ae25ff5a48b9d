/*
 * Asks the host for facts about a mount, one call per question with nothing cached. The three
 * methods differ in the reply type and the stub method they give to Ask, which makes the call,
 * waits for it and turns a bad status into an error; each method then unpacks one field.
 */
#include "internal/plugin/server/grpc_system_view.h"

#include "internal/plugin/server/async/blocking_call.h"
#include "internal/plugin/server/grpc_storage.h"

namespace orvane::plugin::server {
namespace {

using base::Result;
using Stub = pb::SystemView::Stub;

// One question to the host that takes no arguments: prepare is the stub's
// PrepareAsyncX.
template <class Reply, class Prepare>
Result<Reply> Ask(Stub* stub, async::EventLoop* loop, const base::Context& ctx, Prepare prepare) {
  // These replies are checked for the gRPC status alone, unlike the storage replies, which also
  // carry an err text.
  pb::Empty args;
  Reply reply;
  grpc::Status st = async::BlockingCall(
      loop, ctx, [&](auto* c, auto* q) { return (stub->*prepare)(c, args, q); }, &reply);
  if (!st.ok()) return StatusError(st);
  return reply;
}

}  // namespace

Result<Nanos> GrpcSystemView::defaultLeaseTTL(const base::Context& ctx) {
  auto reply = Ask<pb::TTLReply>(stub_.get(), loop_, ctx, &Stub::PrepareAsyncDefaultLeaseTTL);
  if (!reply.ok()) return reply.error();
  // The number is taken over unscaled, so the host's ttl has to be in the unit of Nanos.
  return Nanos(reply->ttl());
}

Result<Nanos> GrpcSystemView::maxLeaseTTL(const base::Context& ctx) {
  auto reply = Ask<pb::TTLReply>(stub_.get(), loop_, ctx, &Stub::PrepareAsyncMaxLeaseTTL);
  if (!reply.ok()) return reply.error();
  return Nanos(reply->ttl());
}

Result<bool> GrpcSystemView::localMount(const base::Context& ctx) {
  auto reply = Ask<pb::LocalMountReply>(stub_.get(), loop_, ctx, &Stub::PrepareAsyncLocalMount);
  if (!reply.ok()) return reply.error();
  return reply->local();
}

}  // namespace orvane::plugin::server
