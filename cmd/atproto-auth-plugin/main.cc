// atproto-auth-plugin: an OpenBao auth method that signs users in with
// their AT Protocol identity through OAuth, as a confidential client.
#include "cmd/atproto-auth-plugin/backend.h"
#include "internal/plugin/framework.h"

int main(int argc, char** argv) { return orvane::plugin::Serve(argc, argv, orvane::atproto::factory); }
