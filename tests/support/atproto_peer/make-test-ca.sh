#!/bin/sh
# Makes a throw-away P-256 test CA and a server certificate signed by it
# for the names the AT Protocol test peer serves over https.
# Usage: make-test-ca.sh DIR [NAME...]   (default names: client.orvane.internal alice.test)
# Writes DIR/ca.pem, DIR/server.pem and DIR/server.key (the CA key is
# removed again: nothing else is ever signed with it).
set -eu
dir=$1
shift
[ $# -gt 0 ] || set -- client.orvane.internal alice.test
san=
for name in "$@"; do san="${san:+$san,}DNS:$name"; done
umask 077
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Orvane test CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=$1" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$san" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f ca.key ca.srl server.csr server.ext
chmod 644 ca.pem server.pem
