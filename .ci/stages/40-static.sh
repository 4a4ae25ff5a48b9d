#!/usr/bin/env bash
# The static programs: a build of the programs and their own tests only,
# each run in a root that holds nothing else.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset static
cmake --build --preset static
ctest --preset static
