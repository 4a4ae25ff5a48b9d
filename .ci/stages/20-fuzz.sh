#!/usr/bin/env bash
# Every fuzz target (clang, libFuzzer, ASan, UBSan) for a bounded time:
# 13 targets at 20 seconds each, under five minutes of running.
set -euo pipefail
cd "$(dirname "$0")/../.."
sh tests/fuzz/run.sh 20
