#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Non-interactive and safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang ccache
  # clang's sanitizer and libFuzzer runtimes, for the fuzz preset
  libclang-rt-14-dev
  # libraries
  libssl-dev libboost-dev libc-ares-dev nlohmann-json3-dev libre2-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev
  # No Go packages: the Go test peer (tests/goplugin) is a Go module whose
  # dependencies come from the Go module proxy, and it needs a Go that can
  # fetch the toolchain its go.mod asks for (1.21 or later), which Debian 12's
  # golang-go (1.19) is not. Go comes with the machine (go.dev).
  # real peers and tools used by the tests
  openssh-client iproute2 iptables kmod procps util-linux systemd strace
  dnsmasq-base time ca-certificates openssl curl python3
  # the Debian packages' test installs them into a root made by debootstrap,
  # after lintian has checked them
  debootstrap lintian
  # the plugins' OCI images: built and pushed without a container engine,
  # and the registry that OpenBao downloads them from in the test
  umoci skopeo docker-registry
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
