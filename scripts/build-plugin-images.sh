#!/usr/bin/env bash
# Builds one OCI image per OpenBao plugin and architecture from the static
# builds, as OpenBao's declarative `plugin` block downloads them: FROM
# scratch, the stripped static binary at /NAME, ENTRYPOINT ["/NAME"], the OCI
# labels; and per plugin an image index over its architectures' images
# (linux/amd64, linux/arm64), tagged with the version the plugin reports.
# OpenBao takes the image of its own platform from the index. No container
# engine: umoci writes the images into OCI layouts, skopeo pushes them.
#
#   scripts/build-plugin-images.sh [--arch ARCH[=DIR][,ARCH[=DIR]]] [--build-dir DIR] [--out DIR]
#                                  [--push REGISTRY/PREFIX [--insecure]]
#
# --arch       amd64 and/or arm64 (default amd64), each from its static
#              build: DIR, else the --build-dir for amd64 and the --build-dir
#              with -arm64 appended for arm64 (the presets' build/static and
#              build/static-arm64)
# --build-dir  the static build (default build/static): DIR/cmd/NAME/NAME
# --out        where the images go (default DIR/images): OUT/NAME is the OCI
#              layout of NAME's index, OUT/ARCH/NAME that of its ARCH image
#              and OUT/ARCH/bin/NAME the binary that image holds
# --push       copies each index with its images to REGISTRY/PREFIX/NAME:TAG
# --insecure   the registry speaks plain http (a registry on loopback)
#
# Tags: an OCI tag cannot hold '+', so the version's build metadata
# separator becomes '_' (v0.2.0+3.g1a2b3c4d5e6f is tagged
# v0.2.0_3.g1a2b3c4d5e6f); '_' appears in no semantic version, so the tag
# maps back to exactly one version. The plugin block then names the tag in
# `image` and the version itself in `version`.
#
# The images are reproducible: the file's time, the image's creation time
# and its history come from the commit (SOURCE_DATE_EPOCH when set), so
# the same binaries give the same image and index digests.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

archs=amd64
build_dir=$source_dir/build/static
out=
push=
insecure=0
plugins=(sshsig-auth-plugin atproto-auth-plugin)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) archs=${2:?}; shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --push) push=${2:?}; shift 2 ;;
    --insecure) insecure=1; shift ;;
    -h|--help) usage ;;
    *) echo "unknown argument: $1" >&2; usage ;;
  esac
done
# Paths given are the caller's, relative to where it runs.
build_dir=$(realpath -m "$build_dir")
out=$(realpath -m "${out:-$build_dir/images}")

for tool in umoci skopeo python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || true)
host_machine=$(od -An -t u2 -j 18 -N 2 /proc/self/exe | tr -d ' ')
mkdir -p "$out"
# Our own trust policy for skopeo, so that the machine's does not decide:
# the images are the ones just built, pushed where the caller says.
policy=$out/policy.json
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$policy"

# One architecture's images, OUT/ARCH/NAME, and per plugin OUT/ARCH/NAME.entry:
# "VERSION SHA256 DESCRIPTOR", the binary's digest and the image's entry in
# the index.
build_arch() {
local arch=$1 build_dir=$2 machine strip name program got version tag binary sha256 layout layer labels
# The ELF machine each architecture's binary must carry (e_machine).
case "$arch" in
  amd64) machine=62 ;;
  arm64) machine=183 ;;
  *) echo "architecture $arch: not one we build (amd64, arm64)" >&2; exit 2 ;;
esac
strip=strip
[ "$arch" = amd64 ] || strip=aarch64-linux-gnu-strip
command -v "$strip" >/dev/null || { echo "$strip is missing (scripts/install-cross-arm64.sh for arm64)" >&2; exit 1; }
mkdir -p "$out/$arch/bin"

for name in "${plugins[@]}"; do
  program=$build_dir/cmd/$name/$name
  [ -x "$program" ] || { echo "$program is missing: build the static preset of $arch" >&2; exit 1; }
  got=$(od -An -t u2 -j 18 -N 2 "$program" | tr -d ' ')
  [ "$got" = "$machine" ] || { echo "$program is not an $arch program (ELF machine $got)" >&2; exit 1; }

  # The version is the one the plugin reports to OpenBao; a program of
  # another architecture cannot run here, and then the build's record of
  # the version it compiled in is read instead.
  if [ "$machine" = "$host_machine" ]; then
    version=$("$program" --version | sed -n "s/^$name \(v[^ ]*\).*/\1/p")
  else
    version=$(sed -n 's/^ORVANE_VERSION=//p' "$build_dir/generated/version.env")
  fi
  [[ "$version" =~ ^v[0-9]+\.[0-9]+\.[0-9]+ ]] || { echo "$name: no version from $program" >&2; exit 1; }
  tag=${version//+/_}

  binary=$out/$arch/bin/$name
  rm -f "$binary"
  "$strip" -o "$binary" "$program"
  chmod 0755 "$binary"
  touch -d "@$epoch" "$binary"
  sha256=$(sha256sum "$binary" | cut -c1-64)

  layout=$out/$arch/$name
  rm -rf "$layout"
  umoci init --layout "$layout"
  umoci new --image "$layout:$tag"
  # The layer is a tar of the one file made by GNU tar: umoci's own
  # (insert) leaves out the archive's end, which tar and scanners reject.
  layer=$out/$arch/$name.tar
  tar -C "$out/$arch/bin" --create --file "$layer" --format=ustar --numeric-owner \
    --owner=0 --group=0 --mtime="@$epoch" "$name"
  umoci raw add-layer --image "$layout:$tag" --history.created "$created" \
    --history.created_by "scripts/build-plugin-images.sh" "$layer"
  rm -f "$layer"
  labels=(
    --config.label "org.opencontainers.image.title=$name"
    --config.label "org.opencontainers.image.version=$version"
    --config.label "org.opencontainers.image.created=$created"
    --config.label "org.opencontainers.image.description=OpenBao auth plugin $name (static binary /$name, SHA-256 $sha256)"
  )
  [ -n "$revision" ] && labels+=(--config.label "org.opencontainers.image.revision=$revision")
  umoci config --image "$layout:$tag" --os linux --architecture "$arch" \
    --created "$created" --history.created "$created" \
    --config.entrypoint "/$name" "${labels[@]}"
  umoci gc --layout "$layout"

  # After gc the layout's index holds this one image: its descriptor, with
  # the platform, is this architecture's entry in the plugin's index.
  python3 - "$layout/index.json" "$arch" "$version" "$sha256" >"$layout.entry" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))["manifests"][0]
d = {"mediaType": m["mediaType"], "digest": m["digest"], "size": m["size"],
     "platform": {"architecture": sys.argv[2], "os": "linux"}}
print(sys.argv[3], sys.argv[4], json.dumps(d, separators=(",", ":")))
PY
done
}

IFS=, read -r -a arch_list <<<"$archs"
for spec in "${arch_list[@]}"; do
  arch=${spec%%=*}
  dir=$build_dir
  [ "$arch" = amd64 ] || dir=$build_dir-$arch
  [ "$spec" = "$arch" ] || dir=$(realpath -m "${spec#*=}")
  build_arch "$arch" "$dir"
done

# Per plugin, the index over its architectures' images in a layout of its
# own, which holds their blobs too; the tag names the index.
for name in "${plugins[@]}"; do
  layout=$out/$name
  rm -rf "$layout"
  mkdir -p "$layout/blobs/sha256"
  entries=()
  for spec in "${arch_list[@]}"; do
    arch=${spec%%=*}
    cp -n "$out/$arch/$name/blobs/sha256/"* "$layout/blobs/sha256/"
    entries+=("$out/$arch/$name.entry")
  done
  versions=$(cut -d' ' -f1 "${entries[@]}" | sort -u)
  [ "$(wc -l <<<"$versions")" = 1 ] ||
    { echo "$name: the architectures' builds carry different versions: $(tr '\n' ' ' <<<"$versions")" >&2; exit 1; }
  version=$versions
  tag=${version//+/_}
  index=$(python3 - "$layout" "$tag" "${entries[@]}" <<'PY'
import hashlib, json, os, sys
layout, tag, entries = sys.argv[1], sys.argv[2], sys.argv[3:]
manifests = [json.loads(open(e).read().split(" ", 2)[2]) for e in entries]
body = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
                   "manifests": manifests}, separators=(",", ":")).encode()
digest = "sha256:" + hashlib.sha256(body).hexdigest()
open(os.path.join(layout, "blobs", "sha256", digest[7:]), "wb").write(body)
open(os.path.join(layout, "oci-layout"), "w").write('{"imageLayoutVersion":"1.0.0"}')
top = {"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.index.v1+json",
       "digest": digest, "size": len(body), "annotations": {"org.opencontainers.image.ref.name": tag}}]}
open(os.path.join(layout, "index.json"), "w").write(json.dumps(top, separators=(",", ":")))
print(digest)
PY
)
  size=$(du -sb "$layout/blobs" | cut -f1)
  reference=$layout:$tag
  if [ -n "$push" ]; then
    reference=$push/$name:$tag
    tls=()
    [ "$insecure" = 1 ] && tls=(--dest-tls-verify=false)
    skopeo --policy "$policy" copy --all --quiet "${tls[@]}" "oci:$layout:$tag" "docker://$reference"
  fi
  # Pinned by the index's digest, one block serves every architecture; a
  # block by tag checks the binary of one architecture by its sha256sum.
  cat <<EOF
$name $version (${archs//,/ }): index $reference@$index, $size bytes
plugin "auth" "$name" {
  image     = "${push:-REGISTRY}/$name:$tag@$index"
  version   = "$version"
}
EOF
  for entry in "${entries[@]}"; do
    arch=${entry%/*}
    arch=${arch##*/}
    echo "# by tag on $arch: image = \"${push:-REGISTRY}/$name:$tag\" with sha256sum = \"$(cut -d' ' -f2 "$entry")\" (binary $(stat -c %s "$out/$arch/bin/$name") bytes)"
  done
done
