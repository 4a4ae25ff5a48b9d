#!/usr/bin/env bash
# The main job: installs what the build needs, builds, and shows the node
# agent at work on the example configuration shipped in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target orvane-node
bin=build/default/cmd/orvane-node/orvane-node
config=${1:-examples/join.json}

show() {
  echo "\$ $*"
  set +e
  "$@"
  echo "(exit status $?)"
  set -e
  echo
}

echo "== orvane-node, the guest node agent, with $config =="
show "$bin" join --help --config "$config"
# The configuration loads before the command word is looked at: a good file
# and an unknown word give the usage text (status 2), a broken file the
# error line (status 1).
show "$bin" no-such-command --config "$config"
broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
printf '{"tokenPath": "token"}' >"$broken"
show "$bin" no-such-command --config "$broken"
printf '{"linkWaitAttempts": 1.5}' >"$broken"
show "$bin" no-such-command --config "$broken"
