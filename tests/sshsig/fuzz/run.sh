#!/bin/sh
# Builds the SSHSIG fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# it for a bounded time over a corpus seeded with real ssh-keygen output.
#
#   tests/sshsig/fuzz/run.sh [SECONDS] [BUILD_DIR]
#
# SECONDS defaults to 60; BUILD_DIR to build/sshsig-fuzz. Exits non-zero
# when the fuzzer finds a crash, a leak, undefined behaviour or a hang.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-60}
out=${2:-$root/build/sshsig-fuzz}
cxx=${CXX_FUZZ:-clang++-14}
mkdir -p "$out/corpus" "$out/obj"

flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined \
  -fno-sanitize-recover=undefined -I$root"
objs=""
for src in cmd/sshsig-auth-plugin/sshwire.cc cmd/sshsig-auth-plugin/sshkey.cc \
  cmd/sshsig-auth-plugin/sshsig.cc internal/base/base64.cc internal/base/strings.cc \
  internal/base/gofmt.cc internal/base/error.cc tests/sshsig/fuzz/sshsig_fuzz.cc; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  if [ ! -f "$obj" ] || [ "$root/$src" -nt "$obj" ]; then
    # shellcheck disable=SC2086
    $cxx $flags -c "$root/$src" -o "$obj"
  fi
  objs="$objs $obj"
done
# shellcheck disable=SC2086
$cxx -fsanitize=fuzzer,address,undefined $objs -lcrypto -o "$out/sshsig_fuzz"

# Seeds: real signatures (ed25519, ecdsa), host keys, and a certificate.
if [ ! -f "$out/corpus/.seeded" ]; then
  keys=$(mktemp -d)
  trap 'rm -rf "$keys"' EXIT
  printf 'challenge' >"$keys/msg"
  for t in ed25519 ecdsa; do
    ssh-keygen -q -t "$t" -N '' -C seed -f "$keys/$t"
    ssh-keygen -q -Y sign -n prove-sshd -f "$keys/$t" "$keys/msg" >/dev/null
    cp "$keys/msg.sig" "$out/corpus/sig-$t"
    cp "$keys/$t.pub" "$out/corpus/pub-$t"
    rm -f "$keys/msg.sig"
  done
  ssh-keygen -q -s "$keys/ed25519" -I id -h "$keys/ecdsa.pub"
  cp "$keys/ecdsa-cert.pub" "$out/corpus/cert"
  touch "$out/corpus/.seeded"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$out/sshsig_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"
