// sshsig-auth-plugin: an OpenBao auth method in which a guest binds its
// ed25519 ssh host key to a role once, then signs in by signing challenges.
// OpenBao starts this program and serves every mount of it from one process.
#include <cstdio>
#include <string_view>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/plugin/framework.h"
#include "internal/plugin/server/serve.h"
#include "orvane/version.h"

int main(int argc, char** argv) {
  // Asked by hand: OpenBao passes only the catalog entry's args.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("sshsig-auth-plugin %s\n", orvane::kVersion);
    return 0;
  }
  return orvane::plugin::Serve(argc, argv, orvane::sshsig::factory);
}
