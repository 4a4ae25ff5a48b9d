// One backend on a mount whose storage is in memory, called the way the
// host calls it (writes through the existence check first): the request
// helpers that the backend tests of both plugins share. A test that makes
// storage fail or wait puts its own storage in front of the memory (via).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/plugin/testing.h"

namespace orvane::plugin::testing {

template <class B>
struct Mount {
  explicit Mount(std::shared_ptr<B> backend = std::make_shared<B>()) : b(std::move(backend)) {}

  // A request for op at path with data (null: none), on this mount's
  // storage, from connection when one is set.
  Request request(Operation op, std::string path, const nlohmann::json& data = nullptr) const {
    Request req;
    req.operation = op;
    req.path = std::move(path);
    req.data = *base::json::Parse(data.dump());
    req.storage = via;
    req.connection = connection;
    return req;
  }
  // Sends req as the host does.
  base::Result<Response> send(Request req, const base::Context& ctx = base::Context::Background()) const {
    return plugin::testing::call(*b, std::move(req), ctx);
  }
  base::Result<Response> call(Operation op, std::string path, const nlohmann::json& data = nullptr) const {
    return send(request(op, std::move(path), data));
  }

  // The error message of an error response, or empty.
  static std::string errorOf(const base::Result<Response>& r) { return r.ok() ? r->data.StringMember("error") : ""; }

  std::shared_ptr<B> b;
  MemoryStorage storage;
  Storage* via = &storage;
  std::optional<Connection> connection;
};

}  // namespace orvane::plugin::testing
