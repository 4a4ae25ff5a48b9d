// The client metadata document checked by the AT Protocol reference
// validator (@atproto/oauth-types, run with node), as authorization servers
// check it. Skipped when node or the package is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/process.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/as_json.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using testing::Mount;

// Where the atproto test peer's packages live (see ATPROTO_PEER_DIR).
std::string peerDir() {
  const char* dir = std::getenv("ATPROTO_PEER_DIR");
  return dir != nullptr ? dir : "/opt/atproto-peer";
}

TEST(ReferenceValidator, AcceptsTheClientMetadataDocument) {
  std::string dir = peerDir();
  // Looking for the package's own manifest settles the skip before a process is started or a mount
  // is made.
  if (!std::filesystem::exists(dir + "/node_modules/@atproto/oauth-types/package.json")) {
    GTEST_SKIP() << "the reference validator is not installed: npm install @atproto/oauth-types in " << dir
                 << " (or set ATPROTO_PEER_DIR)";
  }
  // Asking for the version does no work, so an error here means that node could not be run.
  if (base::RunProcess(base::Context::Background(), "node", {"--version"}).error) GTEST_SKIP() << "node is not installed";

  Mount m;
  Json cfg = {{"client_id", "https://client.orvane.internal:8443/client-metadata.json"},
              {"redirect_uris", "https://client.orvane.internal/callback"},
              {"client_name", "Orvane"}};
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", cfg)), "");
  // The rotation adds a second key, so the validator sees a key set with more than one member; the
  // size check below makes sure of it.
  ASSERT_TRUE(m.call(Operation::Update, "config/rotate-client-key").ok());
  auto doc = m.call(Operation::Read, "client-metadata");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(asJson(doc->data)["jwks"]["keys"].size(), 2u);

  // The process id keeps test processes that run at the same time from writing each other's file.
  std::string file = std::filesystem::temp_directory_path() / ("client-metadata-" + std::to_string(getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(file) << asJson(doc->data).dump();
  base::RunOutput o = base::RunProcess(base::Context::Background(), "node",
                                       {ORVANE_SOURCE_DIR "/tests/atproto/validate_client_metadata.mjs", dir, file});
  std::filesystem::remove(file);
  // Both streams are joined, so a warning on stderr fails the comparison with "valid" even when
  // the script ends without an error.
  const std::string out = o.out + o.err;
  EXPECT_FALSE(o.error) << o.error.message() << "\n" << out;
  EXPECT_EQ(out, "valid\n");
}

}  // namespace
}  // namespace orvane::atproto
