#!/bin/bash
# nginx's per-client limits key a client by the map in tools/mailbox/nginx.conf:
# an IPv6 client by its /64, an IPv4 client by its address. This runs that
# very map in a throwaway nginx that takes the client's address from a header
# and answers with the key, and checks the key for addresses as nginx writes
# them (zeros compressed, the longest run first).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
conf="$here/../../tools/mailbox/nginx.conf"
command -v nginx >/dev/null || { echo "nginx is not installed (./scripts/setup)" >&2; exit 1; }

dir="$(mktemp -d)"
pid_file="$dir/nginx.pid"
cleanup() {
  if [ -f "$pid_file" ]; then kill -QUIT "$(cat "$pid_file")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT

map="$(awk '/^  map \$remote_addr \$orvanta_client \{/,/^  \}/' "$conf")"
[ -n "$map" ] || { echo "no client map in $conf" >&2; exit 1; }

port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 12000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $pid_file;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
$map
  server {
    listen 127.0.0.1:$port;
    set_real_ip_from 127.0.0.1;
    real_ip_header X-Real-IP;
    location / { return 200 "\$orvanta_client"; }
  }
}
CONF
[ "$(id -u)" -eq 0 ] && chown -R nobody "$dir"
nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" || { cat "$dir/error.log" >&2; exit 1; }
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

key_of() {  # the answer's body as hex, so that a binary address compares too
  local answer
  answer="$(
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'GET / HTTP/1.1\r\nHost: test\r\nX-Real-IP: %s\r\nConnection: close\r\n\r\n' "$1" >&3
    timeout 5 cat <&3 | od -An -tx1 -v | tr -d ' \n'
  )"
  echo "${answer#*0d0a0d0a}"
}
text_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

failures=0
expect() {  # address, expected key (text), or "binary:" and the address's bytes in hex
  local got want
  got="$(key_of "$1")"
  case "$2" in
    binary:*) want="${2#binary:}" ;;
    *) want="$(text_hex "$2")" ;;
  esac
  if [ "$got" != "$want" ]; then
    echo "FAIL: $1 keyed as $got, expected $2 ($want)" >&2
    failures=$((failures + 1))
  fi
}

# Every address of one /64 under one key, whatever nginx compresses.
expect 2001:db8:1:2:3:4:5:6 2001:db8:1:2
expect 2001:db8:1:2::5 2001:db8:1:2
expect 2001:db8:1:2:: 2001:db8:1:2
expect 2001:db8:1:2:ffff:ffff:ffff:ffff 2001:db8:1:2
# The /64 2001:db8:0:0 written with its zeros compressed in three ways.
expect 2001:db8:0:0:1:2:3:4 2001:db8::
expect 2001:db8::5 2001:db8::
expect 2001:db8:0:0:1:0:0:5 2001:db8::
expect 2001:db8:: 2001:db8::
# Neighbouring /64s stay apart.
expect 2001:db8:0:1::5 2001:db8:0:1
expect 2001:db8:0:2::5 2001:db8:0:2
# A /64 with zero groups may appear under two keys, with its zeros
# compressed together with the address's and without; never more.
expect 2001:db8:1:0:0:0:0:7 2001:db8:1::
expect 2001:db8:1:0:0:5:0:0 2001:db8:1::
expect 2001:db8:1:0:1:2:3:4 2001:db8:1:0
expect 2001:0:0:5:1:2:3:4 2001::5:
expect 2001:0:0:5:0:0:0:1 2001:0:0:5
# Zeros at the front.
expect ::1 ::
expect 0:0:0:1:2:3:4:5 ::1:
expect 0:0:0:1:0:0:0:5 ::1:
expect fe80::1:2:3:4 fe80::
# IPv4: each address on its own, as its four bytes.
expect 192.0.2.1 binary:c0000201
expect 192.0.2.2 binary:c0000202

if [ "$failures" -ne 0 ]; then
  echo "$failures address(es) keyed wrongly" >&2
  exit 1
fi
echo "all client keys as expected"
