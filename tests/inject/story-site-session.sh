#!/usr/bin/env bash
# Runs a test program where a story site on a real-looking host name is served over HTTPS from
# this machine: a private mount and network namespace (as root) with its own loopback, an
# /etc/hosts that names the story hosts, and a copy of the system trust store with a test CA
# added. Only programs inside trust that CA. The program learns the server certificate and key
# from YARL_TEST_TLS_CERT and YARL_TEST_TLS_KEY, and the host from YARL_TEST_STORY_HOST.
# Usage: story-site-session.sh <story host> <program> [args...]
set -euo pipefail
if [ -z "${YARL_IN_STORY_NAMESPACE:-}" ]; then
  export YARL_IN_STORY_NAMESPACE=1
  exec unshare --mount --net --propagation private -- "$0" "$@"
fi
host=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ip link set lo up
# Name lookups that ask only for address families in use (AI_ADDRCONFIG, as GLib's resolver does)
# ignore the loopback address: one more address makes IPv4 count as configured.
ip addr add 10.213.0.1/32 dev lo

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quillmere test CA" \
  -keyout "$dir/ca.key" -out "$dir/ca.crt" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=www.$host" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:www.%s,DNS:m.%s\nextendedKeyUsage=serverAuth\n' \
  "$host" "$host" "$host" >"$dir/ext.cnf"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.crt" 2>/dev/null

bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$dir/ca.crt" >"$dir/ca-certificates.crt"
mount --bind "$dir/ca-certificates.crt" "$bundle"
{
  cat /etc/hosts
  printf '127.0.0.1 %s www.%s m.%s\n' "$host" "$host" "$host"
} >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

export YARL_TEST_TLS_CERT="$dir/server.crt" YARL_TEST_TLS_KEY="$dir/server.key"
export YARL_TEST_STORY_HOST="$host"
set +e
"$(dirname "$0")/../display-session.sh" "$@"
exit $?
