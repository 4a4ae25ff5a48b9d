#!/usr/bin/env bash
# The static programs: a build of the three programs and their own tests
# only, each run in a root that holds nothing else; the AT Protocol plugin
# signs in at the reference PDS that the test stage installed. The test of
# the Debian packages makes its root with debootstrap from this machine's
# Debian archive, like scripts/install-deps.sh, so it alone runs outside the
# hermetic check.
# With the node agent built once more elsewhere without the cache (the
# reproducibility check) and OpenBao downloading the plugins' OCI images.
# ci-estimate: 600 300
# ci-priority: 2
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset static
cmake --build --preset static
# OpenBao for the OCI image test, built from the Go module proxy before the
# tests run where nothing can leave the machine.
bash tests/goplugin/ctest.sh bash tests/bao/build.sh build/static/tests/static/go || [ $? -eq 77 ]
export ORVANE_REQUIRE_ATPROTO_PEER=1
status=0
bash tests/support/hermetic.sh ctest --preset static -E '^static_packages_install$' || status=1
ctest --preset static -R '^static_packages_install$' || status=1
exit $status
