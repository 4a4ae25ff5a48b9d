#!/usr/bin/env bash
# The whole suite again under ThreadSanitizer: every test, not only those of
# the programs that start threads, since a test's helpers and the programs it
# starts may run threads of their own.
# ci-estimate: 700 480
# ci-priority: 3
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/test.sh tsan
