#!/usr/bin/env bash
# Checks the Debian packages with lintian, installs them into a clean Debian
# root and runs the programs from their installed paths there. orvane-node
# is used as an image builder would (docs/orvane-node.md): the packaged
# example becomes the guest's configuration, `chroot ROOT orvane-node units
# install` writes the units, `systemctl --root ROOT enable` enables them and
# `systemd-analyze verify --root ROOT` must accept them with every program
# they run in place; then `dpkg -r` must take the units away again and
# `dpkg --purge` the node's files. Each plugin serves a role written and
# read through the development host, chrooted in that root.
#
# Then the plugin packages are upgraded to a next version and rolled back:
# the versioned file of each version in OpenBao's plugin directory, which a
# catalog entry pins by its digest, is never replaced or removed by either,
# and a purge removes them. The next version's packages are these packages
# with another version: the Debian version in the control file, and the
# program's version text (compiled in, as a NUL-terminated string) written
# over in the binary, so that it reports that version and has another
# digest.
#
#   packages_test.sh BUILD_DIR PLUGIN_HOST VERSION_FILE
#
# VERSION_FILE is the build's version.env (cmake/Version.cmake): the
# packages carry its Debian version, and their programs report its version.
#
# The root is made once with debootstrap from this machine's own Debian
# archive (read from its apt sources), with systemd as on a guest, and kept
# in BUILD_DIR/debian-root; every run installs into a fresh copy. Exit
# status 77: skipped (not root).
set -euo pipefail
build=$(realpath "$1")
host=$2
# shellcheck disable=SC1090
. "$3"
want_version=$ORVANE_DEBIAN_VERSION

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: debootstrap and chroot need root"
  exit 77
fi
packages=(orvane-node orvane-sshsig-auth-plugin orvane-atproto-auth-plugin)
want_arch=$(dpkg --print-architecture)
shopt -s nullglob
# The arm64 build's packages may lie beside these (packages_arm64_test.sh).
debs=("$build"/packages/*_"$want_version"_"$want_arch".deb)
[ ${#debs[@]} -eq ${#packages[@]} ] ||
  { echo "want ${#packages[@]} packages in $build/packages, found ${#debs[@]}"; exit 1; }

# The package build writes their digests beside them.
(cd "$build/packages" && sha256sum --quiet -c SHA256SUMS) || { echo "SHA256SUMS does not match the packages"; exit 1; }
for deb in "${debs[@]}"; do
  grep -q "  ${deb##*/}\$" "$build/packages/SHA256SUMS" || { echo "SHA256SUMS lacks ${deb##*/}"; exit 1; }
done

# Errors and warnings fail; the overrides the packages carry (a static
# program) give their reasons.
command -v lintian >/dev/null || { echo "lintian is not installed (scripts/install-deps.sh)"; exit 1; }
if ! said=$(lintian --fail-on error,warning "${debs[@]}" 2>&1); then
  printf '%s\n' "$said"
  echo "lintian found errors or warnings in the packages"
  exit 1
fi

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
cache=$build/debian-root/$codename-systemd
if [ ! -e "$cache/.complete" ]; then
  mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' |
    awk -v s="$codename" '$1 == s { print $2; exit }')
  [ -n "$mirror" ] || { echo "no archive for $codename in the apt sources"; exit 1; }
  rm -rf "$cache"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,kmod "$codename" "$cache" "$mirror" >"$build/debian-root/debootstrap.log" 2>&1 ||
    { tail -n 20 "$build/debian-root/debootstrap.log"; exit 1; }
  touch "$cache/.complete"
fi

root=$(mktemp -d "$build/debian-root/run-XXXXXX")
host_pid=
cleanup() {
  [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
  [ -z "$host_pid" ] || wait "$host_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
cp -a "$cache/." "$root/"
rm "$root/.complete"

mkdir -p "$root/var/cache/orvane"
cp "${debs[@]}" "$root/var/cache/orvane/"
chroot "$root" sh -c 'dpkg -i /var/cache/orvane/*.deb'

# The metadata the packages carry.
for p in "${packages[@]}"; do
  got=$(chroot "$root" dpkg-query -W -f='${Status}|${Version}|${Architecture}|${Maintainer}' "$p")
  case $got in
    "install ok installed|$want_version|$want_arch|"?*"<"*"@"*">") ;;
    *) echo "$p: status|version|architecture|maintainer is $got"; exit 1 ;;
  esac
done

# Each program reports the version its package carries, and each plugin is
# in OpenBao's plugin directory under its versioned name.
plugin_dir=/usr/lib/openbao/plugins
for program in /usr/bin/orvane-node /usr/lib/orvane/plugins/sshsig-auth-plugin \
  /usr/lib/orvane/plugins/atproto-auth-plugin $plugin_dir/sshsig-auth-plugin-"$ORVANE_VERSION" \
  $plugin_dir/atproto-auth-plugin-"$ORVANE_VERSION"; do
  name=${program##*/}
  name=${name%-"$ORVANE_VERSION"}
  got=$(chroot "$root" "$program" --version)
  [ "$got" = "$name $ORVANE_VERSION" ] ||
    { echo "$program --version printed '$got', want '$name $ORVANE_VERSION'"; exit 1; }
done

# The guest image, built from outside it: the packaged example as the
# guest's configuration (it names the packaged program as nodeBinaryPath),
# stand-ins for the programs of other projects that the units run (k3s, the
# mesh daemon), and the units written from inside the root, so that they
# name the guest's own paths.
units=(orvane-node-prep.service orvane-k3s-agent.service orvane-node-dns-link.service
  orvane-pod-masquerade.service orvane-pod-cni.service orvane-node-diagnose.service
  orvane-meshd-install.service orvane-meshd.service)
unitdir=$root/etc/systemd/system
mkdir -p "$root/etc/orvane/node"
cp "$root/usr/share/doc/orvane-node/examples/join.json" "$root/etc/orvane/node/join.json"
for program in /usr/local/bin/k3s /usr/local/bin/orvane-meshd; do
  printf '#!/bin/sh\nexit 0\n' >"$root$program"
  chmod 0755 "$root$program"
done
got=$(chroot "$root" orvane-node check-config 2>&1)
case $got in
  *"unknownKeys=0") ;;
  *) echo "check-config on the packaged example: $got"; exit 1 ;;
esac
chroot "$root" orvane-node units install
systemctl --root="$root" enable "${units[@]}"
for unit in "${units[@]}"; do
  [ -L "$unitdir/multi-user.target.wants/$unit" ] || { echo "$unit is not enabled"; exit 1; }
done
if grep -rl -- "$root" "$unitdir"; then
  echo "units name a path of the build host"; exit 1
fi
# Every program a unit runs is in the root (the verifier checks ExecStart
# too; this names the one that is missing).
for line in $(sed -n 's/^Exec[A-Za-z]*=[-@!+:]*\([^ ]*\).*/\1/p' "$unitdir"/orvane-*.service | sort -u); do
  [ -x "$root$line" ] || { echo "a unit runs $line, which is not in the root"; exit 1; }
done
grep -q '^ExecStart=/usr/bin/orvane-node join --config /etc/orvane/node/join.json$' \
  "$unitdir/orvane-node-prep.service" || { echo "the prep unit does not run the packaged program"; exit 1; }
said=$(cd "$root" && systemd-analyze verify --root="$root" "${units[@]/#/etc/systemd/system/}" 2>&1) ||
  { echo "systemd-analyze verify failed: $said"; exit 1; }
[ -z "$said" ] || { echo "systemd-analyze verify: $said"; exit 1; }

# Removal disables and deletes the units; a purge also deletes the node's
# files (here as a completed join leaves them).
for f in /etc/orvane/node/token /etc/orvane/node/apiserver.env /var/lib/orvane-node-secrets.done \
  /etc/rancher/node/password /var/lib/orvane/meshd/secret; do
  mkdir -p "$root${f%/*}"
  echo x >"$root$f"
done
chroot "$root" dpkg -r orvane-node
left=$(cd "$root/etc/systemd/system" && find . -name 'orvane-*')
[ -z "$left" ] || { echo "dpkg -r left units behind: $left"; exit 1; }
[ -s "$root/etc/orvane/node/join.json" ] || { echo "dpkg -r removed the configuration"; exit 1; }
chroot "$root" dpkg --purge orvane-node
for f in /etc/orvane /var/lib/orvane-node-secrets.done /etc/rancher/node /var/lib/orvane; do
  [ ! -e "$root$f" ] || { echo "dpkg --purge left $f behind"; exit 1; }
done

# Each plugin from the plugin directory, under the development host.
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
for plugin in sshsig atproto; do
  out=$root/tmp/host-$plugin.out
  ORVANE_PLUGIN_HOST_ROOT_TOKEN=$token "$host" --root "$root" \
    --plugin $plugin_dir/$plugin-auth-plugin-"$ORVANE_VERSION" --mount $plugin \
    --listen 127.0.0.1:0 >"$out" &
  host_pid=$!
  addr=
  for _ in $(seq 300); do
    addr=$(head -n1 "$out" 2>/dev/null || true)
    [ -n "$addr" ] && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "the development host did not start the installed $plugin plugin"; exit 1; }
  case $plugin in
    sshsig)
      hash=$(printf 's3cret' | sha256sum | cut -d' ' -f1)
      body="{\"bind_secret_hash\":\"$hash\"}"
      want='"bind_secret_pending":true' ;;
    atproto)
      body='{"bound_dids":"did:plc:ewvi7nxzyoun6zhxrhs64oiz"}'
      want='"bound_dids":["did:plc:ewvi7nxzyoun6zhxrhs64oiz"]' ;;
  esac
  curl -sS --fail-with-body -X PUT -H "X-Vault-Token: $token" -d "$body" "$addr/v1/auth/$plugin/role/web"
  role=$(curl -sS --fail-with-body -H "X-Vault-Token: $token" "$addr/v1/auth/$plugin/role/web")
  case $role in
    *"$want"*) ;;
    *) echo "$plugin role read back as $role"; exit 1 ;;
  esac
  kill "$host_pid"
  wait "$host_pid" || true
  host_pid=
done
# The next version: the major version above this one, written over the
# version text in the binary (padded with NULs, so it must not be longer).
major=${ORVANE_VERSION#v}
major=${major%%.*}
next="v$((major + 1)).0.0"
next_debian=${next#v}
[ ${#next} -le ${#ORVANE_VERSION} ] || { echo "the next version $next is longer than $ORVANE_VERSION"; exit 1; }
digests() {
  for p in sshsig atproto; do
    for f in "$root$plugin_dir"/$p-auth-plugin-v*; do
      printf '%s %s\n' "${f##*/}" "$(sha256sum <"$f" | cut -d' ' -f1)"
    done
  done
}
next_debs=()
for p in sshsig atproto; do
  deb=$(ls "$build"/packages/orvane-$p-auth-plugin_"$want_version"_"$want_arch".deb)
  tree=$root/tmp/next-$p
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $next_debian/" "$tree/DEBIAN/control"
  rm -f "$tree/DEBIAN/md5sums"
  OLD=$ORVANE_VERSION NEW=$next perl -0777 -pi -e \
    '$n = () = /\Q$ENV{OLD}\E\0/g; die "version text found $n times\n" if $n != 1;
     $new = $ENV{NEW} . ("\0" x (length($ENV{OLD}) - length($ENV{NEW}))); s/\Q$ENV{OLD}\E\0/$new\0/' \
    "$tree/usr/lib/orvane/plugins/$p-auth-plugin"
  next_debs+=("$root/var/cache/orvane/orvane-$p-auth-plugin_${next_debian}.deb")
  dpkg-deb -b --root-owner-group "$tree" "${next_debs[-1]}" >/dev/null
  rm -rf "$tree"
done
before=$(digests)
chroot "$root" sh -c "dpkg -i /var/cache/orvane/orvane-*-auth-plugin_${next_debian}.deb"
for p in sshsig atproto; do
  got=$(chroot "$root" $plugin_dir/$p-auth-plugin-"$next" --version)
  [ "$got" = "$p-auth-plugin $next" ] || { echo "after the upgrade: $p-auth-plugin-$next --version printed '$got'"; exit 1; }
done
upgraded=$(digests)
# Every file of the old version is there as it was; the new version's beside it.
while read -r line; do
  grep -qxF "$line" <<<"$upgraded" || { echo "the upgrade changed or removed $line"; exit 1; }
done <<<"$before"
[ "$(wc -l <<<"$upgraded")" -eq 4 ] || { echo "after the upgrade the plugin directory holds: $upgraded"; exit 1; }

# Rolled back to the old packages: nothing in the plugin directory changes.
chroot "$root" sh -c "dpkg -i /var/cache/orvane/orvane-*-auth-plugin_${want_version}_*.deb"
[ "$(digests)" = "$upgraded" ] || { echo "the rollback changed the plugin directory: $(digests)"; exit 1; }
for p in sshsig atproto; do
  got=$(chroot "$root" /usr/lib/orvane/plugins/$p-auth-plugin --version)
  [ "$got" = "$p-auth-plugin $ORVANE_VERSION" ] || { echo "after the rollback the package holds '$got'"; exit 1; }
done
# A removal keeps the copies that catalog entries may name; a purge removes them.
chroot "$root" dpkg -r orvane-sshsig-auth-plugin orvane-atproto-auth-plugin >/dev/null
[ "$(digests)" = "$upgraded" ] || { echo "the removal changed the plugin directory: $(digests)"; exit 1; }
chroot "$root" dpkg -P orvane-sshsig-auth-plugin orvane-atproto-auth-plugin >/dev/null
left=$(ls "$root$plugin_dir")
[ -z "$left" ] || { echo "the purge left $left"; exit 1; }
echo "upgrade $ORVANE_VERSION -> $next and back kept each version's file: $(tr '\n' ' ' <<<"$upgraded")"
echo "packages installed and their programs ran in a clean $codename root"
