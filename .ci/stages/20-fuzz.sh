#!/usr/bin/env bash
# Every fuzz target (clang, libFuzzer, ASan, UBSan) for a bounded time:
# 13 targets at 20 seconds each, under five minutes of running. The seed is
# fixed so that the stage repeats one search; new seeds are for campaigns,
# whose finds come here as seed inputs.
# ci-estimate: 420 330
# ci-priority: 4
set -euo pipefail
cd "$(dirname "$0")/../.."
SEED=${SEED:-1} sh tests/fuzz/run.sh 20
