#!/usr/bin/env bash
# Builds the Go host and the Go yardstick plugin from Debian's Go packages
# alone: GOPATH mode over /usr/share/gocode, no module proxy. The protocol's
# Go code is generated from our own .proto files.
#   build.sh SOURCE_DIR OUTPUT_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
here="$src/tests/goplugin"
protos="$src/internal/plugin/proto"

export GO111MODULE=off GOPATH="$out/gopath:/usr/share/gocode" GOCACHE="$out/gocache" GOFLAGS=
work="$out/gopath/src/orvane"
rm -rf "$work"
mkdir -p "$work/gen" "$work/goplugin" "$out/bin"

# Only what the host and a backend need: go-plugin brings its own broker,
# controller and health messages.
map=""
for f in backend:pb logical:logical multiplexing:multiplexing; do
  map="$map,M${f%%:*}.proto=orvane/gen/${f##*:}"
done
protoc -I "$protos" \
  --go_out="$out/gopath/src" --go_opt="${map#,}" \
  --go-grpc_out="$out/gopath/src" --go-grpc_opt="${map#,}" \
  "$protos/backend.proto" "$protos/logical.proto" "$protos/multiplexing.proto"

cp -r "$here/host" "$here/cmd" "$work/goplugin/"
cd "$work/goplugin"
go vet ./...
go build -o "$out/bin/orvane-goplugin-host" ./cmd/orvane-goplugin-host
go build -o "$out/bin/orvane-goplugin-yardstick" ./cmd/orvane-goplugin-yardstick
