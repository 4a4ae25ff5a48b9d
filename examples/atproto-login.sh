#!/bin/sh
# Signs in to OpenBao with an AT Protocol identity through an
# atproto-auth-plugin mount in callback_mode direct: no web application of
# your own is involved. Starts the sign-in with a nonce only this program
# knows, prints the authorization URL (and opens it where xdg-open exists),
# polls until the person has approved and confirmed in the browser, then
# prints the token's accessor and policies. The token itself goes only to
# ATPROTO_TOKEN_FILE, or to `bao login` when that is unset.
#
#   atproto-login.sh ROLE HANDLE_OR_DID
#
# Environment:
#   BAO_ADDR            OpenBao's address (VAULT_ADDR too), e.g. https://bao.example
#   ATPROTO_MOUNT       the mount path of the plugin (default atproto)
#   ATPROTO_TOKEN_FILE  write the token to this file (mode 0600) instead of
#                       running `bao login`
#   CURL_OPTS           extra options for curl, e.g. "--cacert /etc/bao-ca.pem"
# Needs curl, od and sed; `bao` only without ATPROTO_TOKEN_FILE.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 ROLE HANDLE_OR_DID" >&2
  exit 2
fi
role=$1
who=$2
addr=${BAO_ADDR:-${VAULT_ADDR:-}}
[ -n "$addr" ] || { echo "$0: set BAO_ADDR" >&2; exit 2; }
api="${addr%/}/v1/auth/${ATPROTO_MOUNT:-atproto}"
token_file=${ATPROTO_TOKEN_FILE:-}
if [ -z "$token_file" ] && ! command -v bao >/dev/null 2>&1; then
  echo "$0: set ATPROTO_TOKEN_FILE, or install bao so that the token goes to bao login" >&2
  exit 2
fi

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Text as a JSON string: backslashes and quotes escaped (the values here
# are single lines).
json_string() { printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"; }

# The value of a text member of a JSON answer (URLs and plain tokens: the
# only escapes are OpenBao's \u0026, \u003c and \u003e).
member() {
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | sed -e 's/\\u0026/\&/g' -e 's/\\u003c/</g' -e 's/\\u003e/>/g'
}

# PUTs the JSON in $work/body to a path; the answer lands in $work/answer,
# the HTTP status is printed.
put() {
  # shellcheck disable=SC2086
  curl -sS ${CURL_OPTS:-} --max-time 30 -X PUT -H 'Content-Type: application/json' \
    --data-binary "@$work/body" -o "$work/answer" -w '%{http_code}' "$api/$1"
}

first_error() { sed -n 's/.*"errors":\["\([^"]*\)".*/\1/p' "$work/answer"; }

case $who in
  did:*) field=did ;;
  *) field=handle ;;
esac
nonce=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')

printf '{"role":%s,"%s":%s,"client_nonce":"%s"}' "$(json_string "$role")" "$field" "$(json_string "$who")" \
  "$nonce" >"$work/body"
status=$(put login/start)
if [ "$status" != 200 ]; then
  echo "login/start: $(first_error)" >&2
  exit 1
fi
url=$(member authorization_url <"$work/answer")
state=$(member state <"$work/answer")
interval=$(sed -n 's/.*"poll_interval":\([0-9]*\).*/\1/p' "$work/answer")
if [ -z "$state" ] || [ -z "$interval" ]; then
  echo "login/start: the mount answered no poll_interval; is its callback_mode direct?" >&2
  exit 1
fi

echo "Open this URL in your browser, approve, then confirm on OpenBao's page:"
echo "$url"
if command -v xdg-open >/dev/null 2>&1 && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  xdg-open "$url" >/dev/null 2>&1 || true
fi

# The sign-in lives 10 minutes; slow_down stretches the interval.
printf '{"state":"%s","client_nonce":"%s"}' "$state" "$nonce" >"$work/body"
deadline=$(($(date +%s) + 600))
while :; do
  sleep "$interval"
  status=$(put login/poll)
  [ "$status" = 200 ] && break
  case $(first_error) in
    authorization_pending) ;;
    slow_down) interval=$((interval + 5)) ;;
    *) echo "login/poll: $(first_error)" >&2; exit 1 ;;
  esac
  if [ "$(date +%s)" -ge "$deadline" ]; then
    echo "login/poll: the sign-in was not completed within 10 minutes" >&2
    exit 1
  fi
done

token=$(member client_token <"$work/answer")
accessor=$(member accessor <"$work/answer")
policies=$(sed -n 's/.*"policies":\[\([^]]*\)\].*/\1/p' "$work/answer" | tr -d '"')
[ -n "$token" ] || { echo "login/poll: no token in the answer" >&2; exit 1; }
if [ -n "$token_file" ]; then
  # Beside the target, then renamed over it: never half written.
  tmp=$(mktemp "$(dirname "$token_file")/.atproto-token.XXXXXX")
  printf '%s\n' "$token" >"$tmp"
  mv -f "$tmp" "$token_file"
  echo "token written to $token_file"
else
  printf '%s' "$token" | BAO_ADDR=$addr bao login -no-print - >/dev/null
  echo "token stored by bao login"
fi
echo "accessor: $accessor"
echo "policies: $policies"
