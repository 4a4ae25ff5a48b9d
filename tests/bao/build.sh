#!/usr/bin/env bash
# Builds OpenBao's server and CLI (`bao`) from the Go module proxy, as a test
# peer: the plugins are registered in it and the node agent logs in to it.
#   build.sh OUTPUT_DIR
#
# The release is pinned. OpenBao's module keeps its api and sdk modules in
# subfolders that its go.mod replaces with those folders; a module download
# leaves nested modules out, so the build takes the published api/v2 and
# sdk/v2 instead (the newest the proxy serves), and drops the replace of a
# test stub that is also a nested module. The published sdk lags the
# release by two small changes in code the tests never reach; each is
# adjusted below and the build fails if the text to adjust is not found:
#  - the transit engine's key restore passes a name check that the published
#    sdk's RestorePolicy does not take yet;
#  - `bao auth tune -case-sensitive-alias` sets a field that the published
#    api's MountConfigInput does not have yet.
# Go's build and module caches stay where Go keeps them, so that a second
# build is a cache hit.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)

# The release needs Go 1.27, which the go command of Go 1.21 or newer takes
# from the module proxy by itself (GOTOOLCHAIN). An older Go skips the
# OpenBao tests (exit 77) unless ORVANE_REQUIRE_OPENBAO=1 asks for them.
minor=$(go env GOVERSION 2>/dev/null | sed -n 's/^go1\.\([0-9]*\).*/\1/p')
if [ -z "$minor" ] || [ "$minor" -lt 21 ]; then
  echo "skipped: OpenBao needs Go 1.21 or newer to fetch its toolchain; found $(go version 2>&1)"
  [ "${ORVANE_REQUIRE_OPENBAO:-}" = 1 ] && exit 1
  exit 77
fi
export GOTOOLCHAIN=go1.27.3 GOFLAGS=-mod=mod
openbao=github.com/openbao/openbao/v2
version=2.7.3
sdk_version=v2.7.1
api_version=v2.7.1

stamp="$out/bin/.bao-$version"
if [ -x "$out/bin/bao" ] && [ -f "$stamp" ]; then
  echo "OpenBao $version already built: $out/bin/bao"
  exit 0
fi

dir=$(go mod download -json "$openbao@v$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
[ -n "$dir" ] && [ -d "$dir" ] || { echo "go mod download $openbao@v$version gave no folder" >&2; exit 1; }

src="$out/src"
rm -rf "$src"
cp -r "$dir" "$src"
chmod -R u+w "$src"
cd "$src"

for m in api/v2 api/auth/approle/v2 api/auth/kubernetes/v2 api/auth/userpass/v2 sdk/v2; do
  go mod edit -dropreplace "github.com/openbao/openbao/$m"
done
go mod edit -dropreplace github.com/boltdb/bolt
go mod edit -require "github.com/openbao/openbao/sdk/v2@$sdk_version" \
  -require "github.com/openbao/openbao/api/v2@$api_version"

# adjust FILE OLD NEW: replaces the exact text OLD, which must be there.
adjust() {
  python3 - "$@" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path).read()
if old not in text:
    sys.exit(f"{path}: the text to adjust is not there; the pinned release changed")
open(path, "w").write(text.replace(old, new, 1))
PY
}
restore=internal/builtin/logical/transit/path_restore.go
python3 - "$restore" <<'PY'
import sys, re
path = sys.argv[1]
text = open(path).read()
start = text.find("return nil, b.lm.RestorePolicy(ctx, req.Storage, keyName, backupB64, force, func(name string) error {")
end = text.find("\n\t})\n", start)
if start < 0 or end < 0:
    sys.exit(f"{path}: the text to adjust is not there; the pinned release changed")
text = text[:start] + "return nil, b.lm.RestorePolicy(ctx, req.Storage, keyName, backupB64, force)\n" + text[end + 5:]
# The check's helpers are unused now.
text = text.replace('\t"fmt"\n', "", 1).replace('\t"path"\n', "", 1)
text = text.replace("var policyNamePattern = ", "var _ = ", 1)
open(path, "w").write(text)
PY
adjust internal/command/auth_tune.go \
  $'\t\tif fl.Name == flagNameCaseSensitiveAlias {\n\t\t\tmountConfigInput.CaseSensitiveAlias = &c.flagCaseSensitiveAlias\n\t\t}\n' ''

mkdir -p "$out/bin"
start=$SECONDS
go build -trimpath -o "$out/bin/bao" \
  -ldflags "-X $openbao/internal/version.fullVersion=$version -X $openbao/internal/version.GitCommit=release" .
touch "$stamp"
echo "OpenBao $version built in $((SECONDS - start)) s: $out/bin/bao"
"$out/bin/bao" version
