#!/usr/bin/env bash
# Installs the npm packages that some tests use as peers, into
# /opt/atproto-peer. Tests that need them skip with a message when they are
# missing, so a failure here is reported but does not stop the run.
set -uo pipefail
dir=${ATPROTO_PEER_DIR:-/opt/atproto-peer}
if ! command -v npm >/dev/null 2>&1; then
  echo "install-test-peers: npm is not installed; the AT Protocol peer tests will skip" >&2
  exit 0
fi
if [ -d "$dir/node_modules/@atproto/oauth-types" ]; then
  exit 0
fi
mkdir -p "$dir"
timeout 600 npm install --silent --no-audit --no-fund --ignore-scripts --prefix "$dir" \
  @atproto/oauth-types@0.7.6 ||
  echo "install-test-peers: npm install failed; the AT Protocol peer tests will skip" >&2
exit 0
