#!/usr/bin/env bash
# Builds one OCI image per OpenBao plugin from the static build, as OpenBao's
# declarative `plugin` block downloads them: FROM scratch, the stripped
# static binary at /NAME, ENTRYPOINT ["/NAME"], the OCI labels, tagged with
# the version the plugin reports. No container engine: umoci writes the
# images into OCI layouts, skopeo pushes them.
#
#   scripts/build-plugin-images.sh [--arch amd64|arm64] [--build-dir DIR] [--out DIR]
#                                  [--push REGISTRY/PREFIX [--insecure]]
#
# --build-dir  the static build (default build/static): DIR/cmd/NAME/NAME
# --out        where the images go (default DIR/images): OUT/ARCH/NAME is the
#              OCI layout of NAME, OUT/ARCH/bin/NAME the binary it holds
# --push       copies each image to REGISTRY/PREFIX/NAME:TAG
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
# the same binary gives the same image digest.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

arch=amd64
build_dir=$source_dir/build/static
out=
push=
insecure=0
plugins=(sshsig-auth-plugin atproto-auth-plugin)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?}; shift 2 ;;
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

# The ELF machine each architecture's binary must carry (e_machine).
case "$arch" in
  amd64) machine=62 ;;
  arm64) machine=183 ;;
  *) echo "architecture $arch: not one we build (amd64, arm64)" >&2; exit 2 ;;
esac

for tool in umoci skopeo; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
strip=${STRIP:-strip}
[ "$arch" = amd64 ] || strip=${STRIP:-aarch64-linux-gnu-strip}
command -v "$strip" >/dev/null || { echo "$strip is missing (set STRIP for $arch)" >&2; exit 1; }

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 0)}
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
revision=$(git -C "$source_dir" rev-parse HEAD 2>/dev/null || true)
host_machine=$(od -An -t u2 -j 18 -N 2 /proc/self/exe | tr -d ' ')

mkdir -p "$out/$arch/bin"
# Our own trust policy for skopeo, so that the machine's does not decide:
# the images are the ones just built, pushed where the caller says.
policy=$out/policy.json
echo '{"default":[{"type":"insecureAcceptAnything"}]}' >"$policy"

for name in "${plugins[@]}"; do
  program=$build_dir/cmd/$name/$name
  [ -x "$program" ] || { echo "$program is missing: cmake --preset static && cmake --build --preset static" >&2; exit 1; }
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

  # After gc the layout's index holds this one image.
  manifest=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["manifests"][0]["digest"])' \
    "$layout/index.json")
  size=$(du -sb "$layout/blobs" | cut -f1)
  reference=$layout:$tag
  if [ -n "$push" ]; then
    reference=$push/$name:$tag
    tls=()
    [ "$insecure" = 1 ] && tls=(--dest-tls-verify=false)
    skopeo --policy "$policy" copy --quiet "${tls[@]}" "oci:$layout:$tag" "docker://$reference"
  fi
  cat <<EOF
$name $version ($arch): image $reference@$manifest, $size bytes (binary $(stat -c %s "$binary"))
plugin "auth" "$name" {
  image     = "${push:-REGISTRY}/$name:$tag"
  version   = "$version"
  sha256sum = "$sha256"
}
EOF
done
