#!/usr/bin/env bash
# The static programs: a build of the three programs and their own tests
# only, each run in a root that holds nothing else; the AT Protocol plugin
# signs in at the reference PDS that the test stage installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset static
cmake --build --preset static
ORVANE_REQUIRE_ATPROTO_PEER=1 ctest --preset static
