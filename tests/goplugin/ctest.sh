#!/usr/bin/env bash
# Runs a command of the Go test peer, or skips (exit 77) when no usable Go
# is installed here: 1.21 or later, which fetches the toolchain that go.mod
# asks for from the module proxy. CI sets ORVANE_REQUIRE_GO=1, and a missing
# Go then fails.
set -euo pipefail
problem=
if ! command -v go >/dev/null 2>&1; then
  problem="Go is not installed"
elif [ -z "$(GOTOOLCHAIN=local go env GOTOOLCHAIN 2>/dev/null)" ]; then
  # Go before 1.21 knows no GOTOOLCHAIN.
  problem="$(go version) is older than 1.21 and cannot fetch the toolchain go.mod asks for"
fi
if [ -n "$problem" ]; then
  if [ "${ORVANE_REQUIRE_GO:-}" = 1 ]; then
    echo "Go is required (ORVANE_REQUIRE_GO=1): $problem (install Go 1.21 or later from go.dev)" >&2
    exit 1
  fi
  echo "skipped: $problem (the Go test peer needs Go 1.21 or later)"
  exit 77
fi
exec "$@"
