#!/usr/bin/env bash
# The arm64 build and its emulated tests: the cross packages
# (scripts/install-cross-arm64.sh, before anything runs where nothing may
# leave the machine), the three programs cross-compiled as static aarch64
# executables (static-arm64 preset, no test suite), and from the amd64 static
# tree the tests that run them under qemu-aarch64-static: the plugins in
# empty roots through the development host, the node agent's commands, the
# arm64 packages beside the amd64 ones under one SHA256SUMS, and the plugins'
# OCI images as one index over both architectures, downloaded by a real
# OpenBao. ORVANE_REQUIRE_ARM64=1 turns every skip for a missing arm64
# build or emulator into a failure.
# Measured on two cores (taskset, in a fresh clone, OpenBao's Go build
# cache warm as the test stage leaves it): 505 s with an empty compiler
# cache, 105 s with a warm one; plus a margin. The arm64 objects are the
# cross compiler's own, so a cache warmed by the amd64 stages alone serves
# only the amd64 tree here.
# ci-estimate: 600 150
# ci-priority: 5
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/install-cross-arm64.sh
cmake --preset static-arm64
cmake --build --preset static-arm64
cmake --preset static
cmake --build --preset static
bash tests/goplugin/ctest.sh bash tests/bao/build.sh build/static/tests/static/go || [ $? -eq 77 ]
export ORVANE_REQUIRE_ARM64=1
bash tests/support/hermetic.sh ctest --preset static \
  -R 'Arm64|^static_packages_arm64$|OpenBaoOCIPlugins' -E '^static_packages_install$'
