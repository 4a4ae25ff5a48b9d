#!/usr/bin/env bash
# Installs what the build needs, builds with the given preset (default:
# "default") and runs every test through CTest, where nothing a test does
# can reach beyond this machine (tests/support/hermetic.sh).
#
# The tests run in parallel, ORVANE_TEST_JOBS at a time (default: twice the
# cores, since many tests mostly wait). A few tests use fixed resources, so
# those that fail are run once more one at a time: a failure that repeats
# fails the run, and the tests that passed only then are named.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
jobs=${ORVANE_TEST_JOBS:-$((2 * $(nproc)))}
bash scripts/install-deps.sh
bash scripts/install-test-peers.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
log=build/$preset/Testing/Temporary/LastTestsFailed.log
rm -f "$log"
if bash tests/support/hermetic.sh ctest --preset "$preset" -j "$jobs"; then
  exit 0
fi
# Without failed tests, the hermetic check failed: it said why.
[ -s "$log" ] || exit 1
failed=$(cut -d: -f2 "$log" | tr '\n' ' ')
echo "test.sh: running the failed tests again, one at a time: $failed"
bash tests/support/hermetic.sh ctest --preset "$preset" --rerun-failed
echo "test.sh: these passed only when run alone: $failed"
