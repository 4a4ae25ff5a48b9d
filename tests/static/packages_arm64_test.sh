#!/usr/bin/env bash
# Checks the arm64 Debian packages that the static-arm64 build made beside
# the amd64 ones: SHA256SUMS lists and matches the packages of both
# architectures, lintian accepts the arm64 ones, each carries arm64 in its
# control file and the version of its build, and each program it installs
# is a stripped aarch64 executable that reports that version under
# qemu-aarch64-static. (Installing them needs an arm64 root; the amd64
# packages' test installs those.)
#
#   packages_arm64_test.sh PACKAGE_DIR ARM64_VERSION_FILE
#
# Exit status 77: skipped (no arm64 build or no emulator), unless
# ORVANE_REQUIRE_ARM64=1.
set -euo pipefail
dir=$1
version_file=$2
qemu=/usr/bin/qemu-aarch64-static

skip() {
  if [ "${ORVANE_REQUIRE_ARM64:-}" = 1 ]; then
    echo "ORVANE_REQUIRE_ARM64=1: $1"
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}
[ -r "$version_file" ] || skip "no arm64 build ($version_file; cmake --workflow --preset packages-arm64)"
[ -x "$qemu" ] || skip "$qemu is missing (scripts/install-cross-arm64.sh)"
# shellcheck disable=SC1090
. "$version_file"
version=$ORVANE_DEBIAN_VERSION
packages=(orvane-node orvane-sshsig-auth-plugin orvane-atproto-auth-plugin)

shopt -s nullglob
for arch in amd64 arm64; do
  for p in "${packages[@]}"; do
    deb=${p}_${version}_$arch.deb
    [ -f "$dir/$deb" ] || { echo "$dir/$deb is missing"; exit 1; }
    grep -q "  $deb\$" "$dir/SHA256SUMS" || { echo "SHA256SUMS lacks $deb"; exit 1; }
  done
done
(cd "$dir" && sha256sum --quiet -c SHA256SUMS) || { echo "SHA256SUMS does not match the packages"; exit 1; }

debs=("$dir"/*_"$version"_arm64.deb)
if ! said=$(lintian --fail-on error,warning "${debs[@]}" 2>&1); then
  printf '%s\n' "$said"
  echo "lintian found errors or warnings in the arm64 packages"
  exit 1
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for deb in "${debs[@]}"; do
  got=$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')
  name=$(dpkg-deb -f "$deb" Package)
  [ "$got" = "Package: $name Version: $version Architecture: arm64 " ] || { echo "${deb##*/}: $got"; exit 1; }
  dpkg-deb -x "$deb" "$tree/$name"
done
for program in orvane-node/usr/bin/orvane-node \
  orvane-sshsig-auth-plugin/usr/lib/orvane/plugins/sshsig-auth-plugin \
  orvane-atproto-auth-plugin/usr/lib/orvane/plugins/atproto-auth-plugin; do
  file=$tree/$program
  # e_machine 183 is EM_AARCH64; a stripped program has no .symtab.
  machine=$(od -An -t u2 -j 18 -N 2 "$file" | tr -d ' ')
  [ "$machine" = 183 ] || { echo "$program: ELF machine $machine, not aarch64"; exit 1; }
  if LC_ALL=C aarch64-linux-gnu-readelf -S "$file" | grep -q '\.symtab'; then
    echo "$program is not stripped"; exit 1
  fi
  got=$("$qemu" "$file" --version)
  [ "$got" = "${program##*/} $ORVANE_VERSION" ] || { echo "$program --version printed '$got'"; exit 1; }
  echo "$program: $(stat -c %s "$file") bytes, reports $got"
done
echo "arm64 packages checked beside the amd64 ones; SHA256SUMS covers $(wc -l <"$dir/SHA256SUMS") packages"
