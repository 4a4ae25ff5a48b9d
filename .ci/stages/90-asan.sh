#!/usr/bin/env bash
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# ci-estimate: 1050 850
# ci-priority: 1
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/test.sh asan
