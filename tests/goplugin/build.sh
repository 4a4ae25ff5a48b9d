#!/usr/bin/env bash
# Builds the Go host, the Go yardstick plugin and the .proto agreement check
# as a Go module (go.mod, go.sum beside this script) from the Go module
# proxy: go-plugin, grpc-go and OpenBao's SDK, whose generated protocol code
# the host and the yardstick use. Writes the descriptors of our own .proto
# files for the agreement check.
#   build.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
here="$src/tests/goplugin"
protos="$src/internal/plugin/proto"

# OpenBao's SDK needs Go 1.27; any go from 1.21 on fetches that toolchain
# from the proxy into the module cache. The caches stay where Go keeps them,
# so that a second build is a cache hit. No VCS stamp, so that a commit
# alone does not relink.
export GOTOOLCHAIN=go1.27.3 GOFLAGS="-mod=readonly -buildvcs=false"
unset GOPATH GO111MODULE

mkdir -p "$out/bin"
protoc -I "$protos" --include_imports --descriptor_set_out="$out/proto-descriptors.pb" "$protos"/*.proto

cd "$here"
go vet ./...
for cmd in orvane-goplugin-host orvane-goplugin-yardstick orvane-goplugin-protocheck; do
  go build -o "$out/bin/$cmd" "./cmd/$cmd"
done
