#!/bin/sh
# Signs a guest in to OpenBao's sshsig-auth-plugin with its ed25519 ssh host
# key, using nothing but ssh-keygen and curl. Prints the OpenBao token.
#
#   guest-sign-in.sh BAO_ADDR ROLE [HOST_KEY]
#
#   BAO_ADDR   OpenBao's address, e.g. https://bao.example:8200
#   ROLE       the role the operator created for this guest
#   HOST_KEY   the private host key (default /etc/ssh/ssh_host_ed25519_key);
#              its public half is HOST_KEY.pub
#
# Environment:
#   BIND_SECRET_FILE  a file holding the role's one-time bind secret: bind
#                     the key to the role first (once; a role that is
#                     already bound is reported and the sign-in goes on)
#   SSHSIG_MOUNT      the mount path of the plugin (default sshsig)
#   CURL_OPTS         extra options for curl, e.g. "--cacert /etc/bao-ca.pem"
#   SIGN_IN_ATTEMPTS  how many times a sign-in is tried, each with a new
#                     challenge, when a request got no answer or a 5xx one
#                     (default 3)
#
# Behind a load balancer of an OpenBao cluster the login may reach a standby
# that has not yet seen the challenge: the login carries the X-Vault-Index
# of the challenge answer and asks for forwarding to the active node
# (X-Vault-Inconsistent: forward-active-node). A challenge is single use, so
# a login whose answer was lost (a leader change) is never sent again.
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BAO_ADDR ROLE [HOST_KEY]" >&2
  exit 2
fi
addr=${1%/}
role=$2
key=${3:-/etc/ssh/ssh_host_ed25519_key}
api="$addr/v1/auth/${SSHSIG_MOUNT:-sshsig}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Text as a JSON string: backslashes, quotes and line ends escaped.
json_string() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' -e 's/\r/\\r/g' |
    awk 'BEGIN { ORS = "" } NR > 1 { print "\\n" } { print }' |
    { printf '"'; cat; printf '"'; }
}

# Signs exactly the bytes of $1 (no line end) in the namespace prove-sshd.
sign() {
  printf '%s' "$1" >"$work/message"
  rm -f "$work/message.sig"
  ssh-keygen -q -Y sign -n prove-sshd -f "$key" "$work/message" >/dev/null
  cat "$work/message.sig"
}

# PUTs a JSON body to path $1, with the extra curl arguments after it;
# prints the answer, or the plugin's error and fails. The answer's headers
# are left in $work/headers and its status in $work/status (000: none).
put() {
  path=$1
  shift
  rm -f "$work/answer" "$work/headers"
  # shellcheck disable=SC2086
  if ! curl -sS --fail-with-body ${CURL_OPTS:-} -X PUT -H 'Content-Type: application/json' "$@" \
    -D "$work/headers" -w '%{http_code}' --data-binary "@$work/body" -o "$work/answer" \
    "$api/$path" >"$work/status"; then
    echo "$path: $(cat "$work/answer" 2>/dev/null)" >&2
    return 1
  fi
  cat "$work/answer"
}

# The value of a text member of a JSON answer (the values we read are plain
# tokens without quotes or escapes).
member() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p"
}

if [ -n "${BIND_SECRET_FILE:-}" ]; then
  # The plugin trims the secret, so the signature is over the trimmed text.
  secret=$(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$BIND_SECRET_FILE")
  host_key=$(cut -d' ' -f1,2 "$key.pub")
  printf '{"role":%s,"bind_secret":%s,"host_key":%s,"signature":%s}' \
    "$(json_string "$role")" "$(json_string "$secret")" "$(json_string "$host_key")" \
    "$(json_string "$(sign "$secret")")" >"$work/body"
  if ! put bind >/dev/null 2>"$work/bind-error"; then
    if grep -q 'is already bound' "$work/bind-error"; then
      echo "note: role $role is already bound" >&2
    else
      cat "$work/bind-error" >&2
      exit 1
    fi
  fi
fi

# After a failed request: goes on (status 0) when the sign-in may start
# again, with a new challenge: no answer or a 5xx one (a leader change), and
# attempts left.
again() {
  status=$(cat "$work/status" 2>/dev/null || echo 000)
  case $status in
    000 | 5??) ;;
    *) return 1 ;;
  esac
  [ "$attempt" -lt "${SIGN_IN_ATTEMPTS:-3}" ] || return 1
  attempt=$((attempt + 1))
  echo "$1 got no answer (status $status): starting again with a new challenge" >&2
  sleep 1
}

attempt=1
while :; do
  printf '{"role":%s}' "$(json_string "$role")" >"$work/body"
  if ! answer=$(put challenge); then
    again challenge || exit 1
    continue
  fi
  challenge=$(printf '%s' "$answer" | member challenge)
  index=$(sed -n 's/^[Xx]-[Vv]ault-[Ii]ndex: *\([^[:space:]]*\).*/\1/p' "$work/headers" | tail -n 1)
  set --
  if [ -n "$index" ]; then
    set -- -H "X-Vault-Index: $index" -H "X-Vault-Inconsistent: forward-active-node"
  fi
  printf '{"role":%s,"challenge":%s,"signature":%s}' "$(json_string "$role")" \
    "$(json_string "$challenge")" "$(json_string "$(sign "$challenge")")" >"$work/body"
  if answer=$(put login "$@"); then
    break
  fi
  again login || exit 1
done
token=$(printf '%s' "$answer" | member client_token)
[ -n "$token" ] || { echo "login: no token in the answer" >&2; exit 1; }
printf '%s\n' "$token"
