// Backend::route decides where the serving layer runs a request: a blocking
// handler placed on the serving thread would stall every mount, and a
// storageOnly one sent to a worker would lose the fiber's economy.
#include <gtest/gtest.h>

#include "internal/plugin/backend.h"

namespace orvane::plugin {
namespace {

TEST(Route, WhatARequestWaitsOnAndTheRouteThatAnswersIt) {
  Backend b;
  Handler ok = [](const base::Context&, const Request&, const FieldData&) -> base::Result<Response> {
    return Response::nothing();
  };
  b.paths = {
      {.pattern = "role/(?P<name>\\w+)",
       .operations = {{Operation::Read, ok}, {Operation::Update, ok}},
       .storageOnly = {Operation::Read}},
      {.pattern = "^login$", .operations = {{Operation::Update, ok}}},
  };
  using W = Backend::Waits;
  struct {
    Operation op;
    std::string path;
    W waits;
    std::string pattern;
  } cases[] = {
      {Operation::Read, "role/web", W::Storage, "^role/(?P<name>\\w+)$"},
      {Operation::Update, "role/web", W::Anything, "^role/(?P<name>\\w+)$"},
      {Operation::Update, "login", W::Anything, "^login$"},
      {Operation::Delete, "login", W::Nothing, "^login$"},  // unsupported: the framework answers
      {Operation::Help, "login", W::Nothing, "^login$"},    // path help
      {Operation::Read, "elsewhere", W::Nothing, ""},
      {Operation::Help, "", W::Nothing, ""},                 // root help
      {Operation::Renew, "login", W::Anything, ""},          // the plugin's own hooks
      {Operation::Rollback, "", W::Anything, ""},
      {Operation::Revoke, "", W::Nothing, ""},
  };
  for (const auto& c : cases) {
    Backend::Routed r = b.route(c.op, c.path);
    EXPECT_EQ(r.waits, c.waits) << OperationName(c.op) << " " << c.path;
    EXPECT_EQ(r.pattern, c.pattern) << OperationName(c.op) << " " << c.path;
  }
}

}  // namespace
}  // namespace orvane::plugin
