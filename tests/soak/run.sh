#!/bin/bash
# Runs the soak (tests/soak/soak.cc) on a build of the default preset:
#   bash tests/soak/run.sh [SCALE] [orvane_soak flags...]
# SCALE multiplies the counts (1: 100,000 sign-ins and 20,000 proofs;
# 1/100 for a quick look). Traffic stays on loopback; the run ends by
# itself, at the latest after --max-minutes (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
scale=${1:-1}
shift || true
build=build/default
[ -f "$build/build.ninja" ] || cmake --preset default
cmake --build "$build" --target orvane_soak
exec "$build/tests/soak/orvane_soak" --scale "$scale" "$@"
