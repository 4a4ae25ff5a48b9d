// A role read as the serving layer runs it, without the transport: the
// request message into the framework's request, the sshsig backend's read
// of its stored role, the reply back into its message. Made to be counted
// with callgrind, whose difference between two counts of reads is the cost
// of one:
//   valgrind --tool=callgrind ./json_role_read_count 1000
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend.pb.h"
#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/plugin/server/translate.h"
#include "internal/plugin/testing.h"

namespace {

using namespace orvane;

// The reply's size, so that nothing is optimised away.
size_t readRole(const plugin::Backend& backend, plugin::Storage& storage) {
  pb::Request msg;
  msg.set_operation("read");
  msg.set_path("role/bench");
  msg.set_data("null");
  auto req = plugin::server::RequestFromProto(msg);
  if (!req.ok()) return 0;
  req->storage = &storage;
  auto r = plugin::testing::call(backend, std::move(*req));
  pb::HandleRequestReply reply;
  plugin::server::ReplyToProto(r, &reply);
  return reply.ByteSizeLong();
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  plugin::testing::MemoryStorage storage;
  sshsig::Backend backend;
  plugin::Request create;
  create.operation = plugin::Operation::Create;
  create.path = "role/bench";
  create.data = base::json::Value::Object(
      {{"bind_secret_hash",
        base::json::Value::String("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b")}});
  create.storage = &storage;
  if (!plugin::testing::call(backend, std::move(create)).ok()) return 1;
  size_t bytes = 0;
  for (long i = 0; i < n; ++i) bytes += readRole(backend, storage);
  std::printf("%ld reads, %zu reply bytes\n", n, bytes);
  return bytes == 0;
}
