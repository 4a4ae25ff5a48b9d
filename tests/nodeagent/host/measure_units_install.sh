#!/bin/sh
# Wall time, CPU time and peak memory of "orvane-node units install" into a
# scratch root, five runs. Usage: measure_units_install.sh PATH/TO/orvane-node
set -eu
bin=${1:?usage: $0 PATH/TO/orvane-node}
dir=$(mktemp -d /tmp/orvane-units-measure-XXXXXX)
trap 'rm -rf "$dir"' EXIT
digest_a=$(printf 'a%.0s' $(seq 64))
digest_b=$(printf 'b%.0s' $(seq 64))
printf '{"meshd":{"downloadBase":"https://door.example","sha256":{"x86_64":"%s","aarch64":"%s"}}}\n' \
  "$digest_a" "$digest_b" >"$dir/join.json"
for i in 1 2 3 4 5; do
  /usr/bin/time -f "wall %e s  user %U s  sys %S s  peak RSS %M KiB" \
    "$bin" units --config "$dir/join.json" --root "$dir/root$i" install 2>&1 | tail -n 1
done
