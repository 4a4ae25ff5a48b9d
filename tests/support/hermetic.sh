#!/usr/bin/env bash
# Runs a command where nothing it does can reach beyond this machine, and
# fails when it tried: a network namespace of its own with loopback only,
# whose /etc/resolv.conf names a resolver on 127.0.0.1 that this script
# starts (dnsmasq, answering every name with NXDOMAIN and forwarding none).
#
#   hermetic.sh COMMAND [ARG...]
#
# The command's status is kept, and the run fails besides when:
#  - a program asked that resolver for a name outside the test domains
#    (.test, .internal, .invalid, .localhost, .example; every name the
#    tests use is in one), which would have gone to the machine's resolver;
#  - a program sent any packet to an address outside the machine (the
#    namespace routes them to loopback, where they are refused and counted).
# Those names and the count are printed. Needs root (ip, iptables, mount,
# dnsmasq); without it the command runs as it is and the check is said to
# be left out, or, with ORVANE_REQUIRE_HERMETIC=1, the run fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  missing=""
  [ "$(id -u)" -eq 0 ] || missing="root"
  for tool in unshare ip iptables ip6tables dnsmasq mount; do
    command -v "$tool" >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" >/dev/null 2>&1 ||
      missing="$missing $tool"
  done
  if [ -n "$missing" ]; then
    if [ "${ORVANE_REQUIRE_HERMETIC:-}" = 1 ]; then
      echo "hermetic: needs$missing (ORVANE_REQUIRE_HERMETIC=1)" >&2
      exit 1
    fi
    echo "hermetic: not checked (needs$missing): the command runs with this machine's network" >&2
    exec "$@"
  fi
  exec env PATH="$PATH:/usr/sbin:/sbin" unshare --net --mount --fork -- bash "$here/hermetic.sh" --inside "$@"
fi
shift

# The namespace's own mounts stay its own.
mount --make-rprivate /
work=$(mktemp -d /tmp/orvane-hermetic-XXXXXX)
dnsmasq_pid=
cleanup() {
  [ -z "$dnsmasq_pid" ] || kill "$dnsmasq_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
# Every other address goes to loopback too, where these rules refuse it
# (at once: a reset for TCP) and count it.
ip route add default dev lo
ip -6 route add default dev lo
iptables -A OUTPUT -o lo ! -d 127.0.0.0/8 -p tcp -j REJECT --reject-with tcp-reset
iptables -A OUTPUT -o lo ! -d 127.0.0.0/8 -j REJECT
ip6tables -A OUTPUT -o lo ! -d ::1 -p tcp -j REJECT --reject-with tcp-reset
ip6tables -A OUTPUT -o lo ! -d ::1 -j REJECT

printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port=53 --user=root --address=/#/ --log-queries --log-facility="$work/queries.log" \
  --pid-file="$work/dnsmasq.pid" || { echo "hermetic: dnsmasq did not start" >&2; exit 1; }
dnsmasq_pid=$(cat "$work/dnsmasq.pid")

"$@"
status=$?

leaks=0
asked=$(sed -n 's/.*query\[[A-Z0-9]*\] \([^ ]*\) from .*/\1/p' "$work/queries.log" | sort -u |
  grep -Eiv '(^|\.)(test|internal|invalid|localhost|example)\.?$' || true)
if [ -n "$asked" ]; then
  echo "hermetic: these names were asked of the system resolver, which outside this check is the machine's:" >&2
  printf '  %s\n' $asked >&2
  leaks=1
fi
packets=0
for t in iptables ip6tables; do
  packets=$((packets + $($t -L OUTPUT -n -v -x | awk 'NR > 2 { s += $1 } END { print s + 0 }')))
done
if [ "$packets" -gt 0 ]; then
  echo "hermetic: $packets packets were sent to addresses outside this machine (refused here)" >&2
  leaks=1
fi
if [ "$leaks" -eq 0 ]; then
  names=$(sed -n 's/.*query\[[A-Z0-9]*\] \([^ ]*\) from .*/\1/p' "$work/queries.log" | sort -u | tr '\n' ' ')
  echo "hermetic: no packet left the machine; names asked of the resolver: ${names:-none}" >&2
fi
if [ "$status" -eq 0 ] && [ "$leaks" -ne 0 ]; then
  status=1
fi
exit "$status"
