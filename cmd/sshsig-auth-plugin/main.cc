// sshsig-auth-plugin: an OpenBao auth method in which a guest binds its
// ed25519 ssh host key to a role once, then signs in by signing challenges.
// OpenBao starts this program and serves every mount of it from one process.
#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/plugin/framework.h"

int main(int argc, char** argv) {
  return orvane::plugin::Serve(argc, argv, orvane::sshsig::factory);
}
