#!/bin/sh
# The user's part of an AT Protocol sign-in, without a browser: opens the
# authorization URL that login/start returned, signs in at the reference
# authorization server's page API with the account's password, approves the
# request and prints the values of the redirect that a browser would carry
# back to the client:
#
#   code=cod-...
#   state=...
#   iss=http://localhost:2583
#
# Usage: ATPROTO_PASSWORD=... atproto-authorize.sh AUTHORIZATION_URL ISSUER HANDLE [DID]
#   ISSUER  the authorization server's issuer, e.g. http://localhost:2583
#   DID     the account's DID; taken from the sign-in answer when left out
# The password comes from ATPROTO_PASSWORD (or the file ATPROTO_PASSWORD_FILE)
# so that it never shows in a process list. Needs curl only.
set -eu

usage() {
  echo "usage: ATPROTO_PASSWORD=... $0 AUTHORIZATION_URL ISSUER HANDLE [DID]" >&2
  exit 2
}
[ $# -ge 3 ] && [ $# -le 4 ] || usage
auth=$1
iss=${2%/}
handle=$3
did=${4:-}
if [ -n "${ATPROTO_PASSWORD_FILE:-}" ]; then
  password=$(cat "$ATPROTO_PASSWORD_FILE")
else
  password=${ATPROTO_PASSWORD:-}
fi
[ -n "$password" ] || { echo "$0: set ATPROTO_PASSWORD or ATPROTO_PASSWORD_FILE" >&2; exit 2; }

umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
jar=$work/cookies

c() { curl -sS --max-time 20 -c "$jar" -b "$jar" "$@"; }

# JSON string contents: backslash and double quote escaped.
json_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }

# Percent-decoding of one line: + is a space, %XX the byte.
url_decode() {
  awk '{
    s = $0; gsub(/\+/, " ", s); out = ""
    while (match(s, /%[0-9A-Fa-f][0-9A-Fa-f]/)) {
      hex = tolower(substr(s, RSTART + 1, 2))
      byte = (index("0123456789abcdef", substr(hex, 1, 1)) - 1) * 16 + index("0123456789abcdef", substr(hex, 2, 1)) - 1
      out = out substr(s, 1, RSTART - 1) sprintf("%c", byte)
      s = substr(s, RSTART + 3)
    }
    print out s
  }'
}

# Prints code, state and iss from a redirect URL, or fails with its error.
report() {
  query=${1#*\?}
  case "$query" in
    *code=*) ;;
    *)
      echo "$0: the authorization server did not grant the request: $1" >&2
      exit 1
      ;;
  esac
  for name in code state iss; do
    value=$(printf '%s\n' "$query" | tr '&' '\n' | sed -n "s/^$name=//p" | head -n1)
    printf '%s=%s\n' "$name" "$(printf '%s\n' "$value" | url_decode)"
  done
}

# 1. The page load binds the request to this cookie jar (device) and sets
#    the CSRF cookie. A jar that is already signed in is redirected at once.
out=$(c -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Sec-Fetch-Mode: navigate' \
  -H 'Sec-Fetch-Dest: document' -H 'Sec-Fetch-Site: cross-site' "$auth")
case "$out" in
  3*) report "${out#* }"; exit 0 ;;
  200*) ;;
  *) echo "$0: the authorization page answered ${out%% *}" >&2; exit 1 ;;
esac
csrf=$(awk '$6 == "csrf-token" { print $7 }' "$jar")
[ -n "$csrf" ] || { echo "$0: the authorization page set no csrf-token cookie" >&2; exit 1; }

# 2 and 3. The page's API: sign in, then approve.
api() {
  printf '%s' "$2" | c -w '\n%{http_code}' -H 'Content-Type: application/json' -H "Referer: $auth" \
    -H "Origin: $iss" -H 'Sec-Fetch-Mode: same-origin' -H 'Sec-Fetch-Site: same-origin' \
    -H "X-CSRF-Token: $csrf" --data-binary @- "$iss/@atproto/oauth-provider/~api/$1"
}
answer=$(api sign-in "{\"locale\":\"en\",\"username\":\"$(json_text "$handle")\",\"password\":\"$(json_text "$password")\",\"remember\":true}")
status=$(printf '%s\n' "$answer" | tail -n1)
body=$(printf '%s\n' "$answer" | sed '$d')
if [ "$status" != 200 ]; then
  echo "$0: sign-in answered $status: $body" >&2
  exit 1
fi
if [ -z "$did" ]; then
  did=$(printf '%s' "$body" | sed -n 's/.*"did":"\([^"]*\)".*/\1/p')
  [ -n "$did" ] || { echo "$0: the sign-in answer names no DID" >&2; exit 1; }
fi

answer=$(api consent "{\"did\":\"$(json_text "$did")\"}")
status=$(printf '%s\n' "$answer" | tail -n1)
body=$(printf '%s\n' "$answer" | sed '$d')
url=$(printf '%s' "$body" | sed -n 's/^{"url":"\([^"]*\)".*/\1/p')
if [ "$status" != 200 ] || [ -z "$url" ]; then
  echo "$0: consent answered $status: $body" >&2
  exit 1
fi

# 4. Following the approval as a browser would gives the redirect to the client.
location=$(c -o /dev/null -w '%{redirect_url}' -H 'Sec-Fetch-Mode: navigate' -H 'Sec-Fetch-Dest: document' \
  -H 'Sec-Fetch-Site: same-origin' -H "Referer: $auth" "$url")
[ -n "$location" ] || { echo "$0: the approval was not redirected" >&2; exit 1; }
report "$location"
