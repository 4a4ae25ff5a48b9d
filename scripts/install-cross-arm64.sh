#!/usr/bin/env bash
# Installs what the static-arm64 preset and its emulated tests need beside
# scripts/install-deps.sh: the aarch64 cross compiler, the arm64 builds of
# every library the programs link statically (Debian's :arm64 -dev
# packages, which install beside the amd64 ones), and qemu-user-static, which
# runs the arm64 programs on this machine. protoc and the gRPC plugin stay
# the build machine's own (install-deps.sh). Non-interactive and safe to run
# again.
set -euo pipefail

packages=(
  crossbuild-essential-arm64
  libssl-dev:arm64 libc-ares-dev:arm64 libre2-dev:arm64 libgrpc++-dev:arm64
  libprotobuf-dev:arm64 libabsl-dev:arm64 zlib1g-dev:arm64
  qemu-user-static
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update -q
# An arm64 library must be the very version of its amd64 twin (Multi-Arch:
# same); a machine behind on point releases (libc6 first of all) takes them
# before the arm64 packages can install.
$SUDO apt-get install -y -q --no-install-recommends --only-upgrade libc6 libc6-dev libstdc++6 libgcc-s1 \
  libssl3 libssl-dev zlib1g zlib1g-dev
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
