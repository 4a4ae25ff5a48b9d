#!/usr/bin/env bash
# A bounded run of the SSHSIG fuzz target (clang, libFuzzer, ASan, UBSan).
set -euo pipefail
cd "$(dirname "$0")/../.."
sh tests/sshsig/fuzz/run.sh 60 build/sshsig-fuzz
