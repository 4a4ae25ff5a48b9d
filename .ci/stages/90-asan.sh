#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Runs last, and only while the run still has the time for it: a full ASan
# build and run takes about 25 to 28 minutes on a 2-core machine, and a CI run must
# finish within its limit. The fuzz stage keeps every parser under ASan and
# UBSan either way.
set -euo pipefail
cd "$(dirname "$0")/../.."
budget=${ORVANE_CI_ASAN_START_BY:-2400}
elapsed=${ORVANE_CI_ELAPSED:-0}
if [ "$elapsed" -gt "$budget" ]; then
  echo "skipped: the run is at ${elapsed} s, past ${budget} s, so the ASan suite would not fit in the CI time limit"
  exit 0
fi
bash scripts/test.sh asan
