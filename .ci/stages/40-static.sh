#!/usr/bin/env bash
# The static programs: a build of the three programs and their own tests
# only, each run in a root that holds nothing else; the AT Protocol plugin
# signs in at the reference PDS that the test stage installed. The test of
# the Debian packages makes its root with debootstrap from this machine's
# Debian archive, like scripts/install-deps.sh, so it alone runs outside the
# hermetic check.
# ci-estimate: 300 90
# ci-priority: 2
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset static
cmake --build --preset static
export ORVANE_REQUIRE_ATPROTO_PEER=1
status=0
bash tests/support/hermetic.sh ctest --preset static -E '^static_packages_install$' || status=1
ctest --preset static -R '^static_packages_install$' || status=1
exit $status
