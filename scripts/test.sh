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
# The Go test peers (go-plugin's client, and OpenBao itself) come from the Go
# module proxy, so they are built here, before the tests run where nothing
# can leave the machine; their CTest fixtures then find them built. Without
# a usable Go they skip (77), as the fixtures do.
go_peer() {
  local status=0
  bash tests/goplugin/ctest.sh bash "$@" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ]
}
go_peer tests/goplugin/build.sh "$PWD" "build/$preset/tests/goplugin/go"
go_peer tests/bao/build.sh "build/$preset/tests/bao/go"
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
