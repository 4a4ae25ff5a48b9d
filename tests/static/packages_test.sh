#!/usr/bin/env bash
# Installs the Debian packages into a clean Debian root and runs the programs
# from their installed paths there: orvane-node installs its unit set from
# the packaged example configuration, and each plugin serves a role written
# and read through the development host, chrooted in that root.
#
#   packages_test.sh BUILD_DIR PLUGIN_HOST VERSION_FILE
#
# VERSION_FILE is the build's version.env (cmake/Version.cmake): the
# packages carry its Debian version, and their programs report its version.
#
# The root is made once with debootstrap from this machine's own Debian
# archive (read from its apt sources) and kept in BUILD_DIR/debian-root;
# every run installs into a fresh copy. Exit status 77: skipped (not root).
set -euo pipefail
build=$1
host=$2
# shellcheck disable=SC1090
. "$3"
want_version=$ORVANE_DEBIAN_VERSION

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: debootstrap and chroot need root"
  exit 77
fi
packages=(orvane-node orvane-sshsig-auth-plugin orvane-atproto-auth-plugin)
shopt -s nullglob
debs=("$build"/packages/*_"$want_version"_*.deb)
[ ${#debs[@]} -eq ${#packages[@]} ] ||
  { echo "want ${#packages[@]} packages in $build/packages, found ${#debs[@]}"; exit 1; }

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
cache=$build/debian-root/$codename
if [ ! -e "$cache/.complete" ]; then
  mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' |
    awk -v s="$codename" '$1 == s { print $2; exit }')
  [ -n "$mirror" ] || { echo "no archive for $codename in the apt sources"; exit 1; }
  rm -rf "$cache"
  mkdir -p "$cache"
  debootstrap --variant=minbase "$codename" "$cache" "$mirror" >"$build/debian-root/debootstrap.log" 2>&1 ||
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
want_arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  got=$(chroot "$root" dpkg-query -W -f='${Status}|${Version}|${Architecture}|${Maintainer}' "$p")
  case $got in
    "install ok installed|$want_version|$want_arch|"?*"<"*"@"*">") ;;
    *) echo "$p: status|version|architecture|maintainer is $got"; exit 1 ;;
  esac
done

# Each program reports the version its package carries.
for program in /usr/bin/orvane-node /usr/lib/openbao/plugins/sshsig-auth-plugin \
  /usr/lib/openbao/plugins/atproto-auth-plugin; do
  got=$(chroot "$root" "$program" --version)
  [ "$got" = "${program##*/} $ORVANE_VERSION" ] ||
    { echo "$program --version printed '$got', want '${program##*/} $ORVANE_VERSION'"; exit 1; }
done

# The node agent from /usr/bin with the packaged example configuration.
# (flags before the mode: the command line stops reading flags at the first
# word that is not one, as Go's flag package does)
chroot "$root" /usr/bin/orvane-node units \
  --config /usr/share/doc/orvane-node/examples/join.json --root /tmp/units install
[ -s "$root/tmp/units/etc/systemd/system/orvane-meshd.service" ] ||
  { echo "orvane-node installed no units"; exit 1; }

# Each plugin from the plugin directory, under the development host.
token=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
for plugin in sshsig atproto; do
  out=$root/tmp/host-$plugin.out
  ORVANE_PLUGIN_HOST_ROOT_TOKEN=$token "$host" --root "$root" \
    --plugin /usr/lib/openbao/plugins/$plugin-auth-plugin --mount $plugin \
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
echo "packages installed and their programs ran in a clean $codename root"
