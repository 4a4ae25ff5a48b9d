#!/usr/bin/env bash
# The same sources built in another checkout folder, without ccache, give
# the node agent byte for byte as this build made it (stripped, as the
# package ships it): its digest depends neither on where the checkout is
# nor on the compiler cache.
#
#   reproducible_test.sh SOURCE_DIR PROGRAM VERSION_FILE
#
# PROGRAM is this build's orvane-node. The copy takes the checkout's
# tracked files as they are now and the version this build reports (it has
# no git of its own). Only orvane-node is built again (about a minute and a
# half on 4 cores); the plugins are built with the same flags.
set -euo pipefail
src=$1
program=$2
# shellcheck disable=SC1090
. "$3"

work=$(mktemp -d /tmp/orvane-reproducible-XXXXXX)
trap 'rm -rf "$work"' EXIT
other=$work/another/checkout
mkdir -p "$other"
(cd "$src" && git ls-files -z | xargs -0 cp --parents -t "$other")

cd "$other"
cmake --preset static -DORVANE_NO_CCACHE=ON -DORVANE_BUILD_TESTS=OFF \
  "-DORVANE_VERSION=$ORVANE_VERSION" >"$work/configure.log" 2>&1 ||
  { tail -n 20 "$work/configure.log"; exit 1; }
cmake --build build/static --target orvane-node -j 4 >"$work/build.log" 2>&1 ||
  { tail -n 20 "$work/build.log"; exit 1; }

strip -o "$work/here" "$program"
strip -o "$work/there" build/static/cmd/orvane-node/orvane-node
if ! cmp -s "$work/here" "$work/there"; then
  echo "orvane-node differs when built in $other:"
  readelf -n "$work/here" | grep 'Build ID'
  readelf -n "$work/there" | grep 'Build ID'
  diff <(strings -n 8 "$work/here") <(strings -n 8 "$work/there") | head -n 20
  exit 1
fi
echo "orvane-node built in $other is the same: sha256 $(sha256sum <"$work/here" | cut -d' ' -f1)"
