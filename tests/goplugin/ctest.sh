#!/usr/bin/env bash
# Runs a command of the Go test peer, or skips (exit 77) when Go is not
# installed here. CI sets ORVANE_REQUIRE_GO=1, and a missing Go then fails.
set -euo pipefail
if ! command -v go >/dev/null 2>&1; then
  if [ "${ORVANE_REQUIRE_GO:-}" = 1 ]; then
    echo "Go is required (ORVANE_REQUIRE_GO=1) but not installed: run scripts/install-deps.sh" >&2
    exit 1
  fi
  echo "skipped: Go is not installed (scripts/install-deps.sh installs golang-go and the go-plugin packages)"
  exit 77
fi
exec "$@"
