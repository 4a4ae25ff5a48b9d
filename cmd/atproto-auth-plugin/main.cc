// atproto-auth-plugin: an OpenBao auth method that signs users in with
// their AT Protocol identity through OAuth, as a confidential client.
#include <cstdio>
#include <string_view>

#include "cmd/atproto-auth-plugin/backend.h"
#include "internal/plugin/framework.h"
#include "internal/plugin/server/serve.h"
#include "orvane/version.h"

int main(int argc, char** argv) {
  // Asked by hand: OpenBao passes only the catalog entry's args.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("atproto-auth-plugin %s\n", orvane::kVersion);
    return 0;
  }
  return orvane::plugin::Serve(argc, argv, orvane::atproto::factory);
}
