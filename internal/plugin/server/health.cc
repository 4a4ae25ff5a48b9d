/*
 * Answers health checks with a fixed result that depends on the service name alone, not on the
 * state of the process. Check is a unary call answered on the loop; Watch sends its one answer on
 * a stream that stays open. Both use the same test for known names.
 */
#include "internal/plugin/server/health.h"

#include <optional>

#include "internal/plugin/server/async/held_stream.h"

namespace orvane::plugin::server {

void HealthService::serve(async::EventLoop* loop, async::ServedMethods* methods) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  // An empty name asks about the server as a whole. The lambda captures nothing and is copied into
  // both handlers, so it may outlive this call.
  auto known = [](const HealthCheckRequest& r) {
    return r.service().empty() || r.service() == "plugin";
  };
  methods->push_back(async::ServeUnary(loop, nullptr, &service_,
                                       &grpc::health::v1::Health::AsyncService::RequestCheck,
                                       [known](const async::CallInfo&, const HealthCheckRequest& req,
                                               HealthCheckResponse* r) {
                                         // The two calls report an unknown name differently, as
                                         // the health protocol asks: for "foo", Check fails with
                                         // NOT_FOUND, while Watch sends SERVICE_UNKNOWN as a
                                         // normal message.
                                         if (!known(req)) {
                                           return grpc::Status(grpc::StatusCode::NOT_FOUND,
                                                               "service name unknown");
                                         }
                                         r->set_status(HealthCheckResponse::SERVING);
                                         return grpc::Status::OK;
                                       },
                                       async::Placement::Loop));
  methods->push_back(async::ServeHeldStream(
      loop, &service_, &grpc::health::v1::Health::AsyncService::RequestWatch,
      [known](const HealthCheckRequest& req) -> std::optional<HealthCheckResponse> {
        HealthCheckResponse r;
        r.set_status(known(req) ? HealthCheckResponse::SERVING
                                : HealthCheckResponse::SERVICE_UNKNOWN);
        return r;
      }));
}

}  // namespace orvane::plugin::server
