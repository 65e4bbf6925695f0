#!/bin/bash
# A throwaway mailbox service at scale on 127.0.0.1, for tests and
# benchmarks: PostgreSQL 15 in a folder of its own (run as an unprivileged
# user, also when called as root), two orvanta-mailbox processes on it, and
# nginx with tools/mailbox/nginx.conf in front.
#
#   stack.sh start DIR      start; DIR/env then holds STACK_URL, STACK_REPLICA1,
#                        STACK_REPLICA2, STACK_DATABASE and STACK_DIR
#   stack.sh stop DIR       stop all it started and remove DIR
#   stack.sh run DIR COMMAND ...   start, run COMMAND with that environment,
#                        stop (also when COMMAND or the start fails)
#   stack.sh kill-replica DIR N | start-replica DIR N   (N = 1 or 2)
#   stack.sh stop-db DIR | start-db DIR | restart-db DIR
#
# ORVANTA_MAILBOX names the program (default build/tools/mailbox/orvanta-mailbox);
# STACK_MAILBOX_OPTIONS are further options of both processes.
# STACK_OPEN_LIMITS=1 lifts nginx's per-address limits (a benchmark's
# clients all come from 127.0.0.1).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="${ORVANTA_MAILBOX:-$root/build/tools/mailbox/orvanta-mailbox}"
pgbin="/usr/lib/postgresql/15/bin"

die() { echo "stack: $*" >&2; exit 1; }

# Runs a command as the unprivileged user when we are root: PostgreSQL
# refuses to run as root.
as_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

free_port() {
  local port
  for _ in $(seq 1 50); do
    # Below the range the system gives outgoing connections (from 32768):
    # a port free now is not taken by a client's connection a moment later.
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  die "no free port"
}

wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_db() {
  local dir=$1
  as_user "$pgbin/pg_ctl" -D "$dir/pg" -l "$dir/pg.log" -w -t 30 start >/dev/null
}

stop_db() {
  local dir=$1
  as_user "$pgbin/pg_ctl" -D "$dir/pg" -m fast -w -t 30 stop >/dev/null 2>&1 || true
}

start_replica() {
  local dir=$1 n=$2
  # shellcheck disable=SC1091
  . "$dir/env"
  local opts=()
  # shellcheck disable=SC2206
  [ -f "$dir/options" ] && opts=($(cat "$dir/options"))
  local port
  port="$(cat "$dir/replica$n.port" 2>/dev/null || echo 0)"
  "$program" --database "$STACK_DATABASE" --listen "127.0.0.1:$port" --trust-proxy "${opts[@]}" \
    >"$dir/replica$n.log" 2>&1 &
  echo $! >"$dir/replica$n.pid"
  local pid
  pid="$(cat "$dir/replica$n.pid")"
  wait_for 20 bash -c "grep -q '^orvanta-mailbox: http://' '$dir/replica$n.log' || ! kill -0 $pid" || true
  grep -q '^orvanta-mailbox: http://' "$dir/replica$n.log" || die "replica $n did not start: $(cat "$dir/replica$n.log")"
  sed -n 's|^orvanta-mailbox: http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$dir/replica$n.log" >"$dir/replica$n.port"
}

kill_replica() {
  local dir=$1 n=$2
  [ -f "$dir/replica$n.pid" ] || return 0
  kill -9 "$(cat "$dir/replica$n.pid")" 2>/dev/null || true
  wait "$(cat "$dir/replica$n.pid")" 2>/dev/null || true
  rm -f "$dir/replica$n.pid"
}

start_nginx() {
  local dir=$1 port
  port="$(free_port)"
  mkdir -p "$dir/nginx"
  local r1 r2
  r1="$(cat "$dir/replica1.port")"
  r2="$(cat "$dir/replica2.port")"
  local limits=""
  if [ "${STACK_OPEN_LIMITS:-0}" = 1 ]; then
    limits='s|rate=50r/s|rate=100000r/s|; s|burst=2000|burst=100000|; s|limit_conn orvanta_connections 32;|limit_conn orvanta_connections 10000;|;'
  fi
  sed -e "s|^pid .*|pid $dir/nginx/nginx.pid;|" \
      -e "s|^error_log .*|error_log $dir/nginx/error.log warn;|" \
      -e "s|access_log .*|access_log off;|" \
      -e "s|/var/lib/nginx/orvanta-mailbox/|$dir/nginx/|" \
      -e "s|server 127.0.0.1:8231 |server 127.0.0.1:$r1 |" \
      -e "s|server 127.0.0.1:8232 |server 127.0.0.1:$r2 |" \
      -e "s|listen 8229;|listen 127.0.0.1:$port;|" \
      -e "s|worker_processes auto;|worker_processes 2;|" \
      -e "$limits" \
      "$here/nginx.conf" >"$dir/nginx/nginx.conf"
  # As root nginx hands its workers to nobody: they must reach the temporary folders.
  [ "$(id -u)" -eq 0 ] && chown -R nobody "$dir/nginx"
  nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log" 2>>"$dir/nginx/start.log" ||
    die "nginx did not start: $(cat "$dir/nginx/start.log" "$dir/nginx/error.log" 2>/dev/null)"
  echo "STACK_URL=http://127.0.0.1:$port/v1" >>"$dir/env"
  wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" || die "nginx does not answer"
}

start() {
  local dir=$1
  command -v nginx >/dev/null || die "nginx is not installed (./scripts/setup)"
  [ -x "$pgbin/initdb" ] || die "PostgreSQL 15 is not installed (./scripts/setup)"
  [ -x "$program" ] || die "no $program: build first"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  : >"$dir/env"
  echo "${STACK_MAILBOX_OPTIONS:-}" >"$dir/options"
  mkdir -p "$dir/pg"
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir" "$dir/pg"; chmod 755 "$dir"; fi
  as_user "$pgbin/initdb" -D "$dir/pg" -A trust -U orvanta -E UTF8 --no-instructions >"$dir/initdb.log" 2>&1 ||
    die "initdb failed: $(cat "$dir/initdb.log")"
  local pgport
  pgport="$(free_port)"
  cat >>"$dir/pg/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pgport
unix_socket_directories = '$dir/pg'
max_connections = 100
shared_buffers = 128MB
fsync = on
synchronous_commit = on
CONF
  start_db "$dir" || die "PostgreSQL did not start: $(cat "$dir/pg.log")"
  as_user "$pgbin/createdb" -h 127.0.0.1 -p "$pgport" -U orvanta mailbox
  echo "STACK_DATABASE=postgresql://orvanta@127.0.0.1:$pgport/mailbox" >>"$dir/env"
  echo "STACK_DIR=$dir" >>"$dir/env"
  start_replica "$dir" 1
  start_replica "$dir" 2
  echo "STACK_REPLICA1=http://127.0.0.1:$(cat "$dir/replica1.port")/v1" >>"$dir/env"
  echo "STACK_REPLICA2=http://127.0.0.1:$(cat "$dir/replica2.port")/v1" >>"$dir/env"
  start_nginx "$dir"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  local pid
  if pid="$(cat "$dir/nginx/nginx.pid" 2>/dev/null)"; then
    kill -QUIT "$pid" 2>/dev/null || true
    wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
  fi
  for n in 1 2; do
    if pid="$(cat "$dir/replica$n.pid" 2>/dev/null)"; then
      kill "$pid" 2>/dev/null || true
      wait_for 10 bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
    fi
  done
  [ -d "$dir/pg" ] && stop_db "$dir"
  rm -rf "$dir"
}

cmd="${1:-}"
[ $# -ge 2 ] || die "usage: stack start|stop|run|kill-replica|start-replica|stop-db|start-db|restart-db DIR ..."
dir="$2"
shift 2
case "$cmd" in
  start)
    if ! (start "$dir"); then stop "$dir"; exit 1; fi
    cat "$dir/env"
    ;;
  stop) stop "$dir" ;;
  run)
    [ $# -gt 0 ] || die "run: no command"
    trap 'stop "$dir"' EXIT
    trap 'exit 130' INT TERM
    (start "$dir")
    set -a
    # shellcheck disable=SC1091
    . "$dir/env"
    set +a
    "$@"
    ;;
  kill-replica) kill_replica "$dir" "$1" ;;
  start-replica)
    start_replica "$dir" "$1" ;;
  stop-db) stop_db "$dir" ;;
  start-db) start_db "$dir" ;;
  restart-db) stop_db "$dir"; start_db "$dir" ;;
  *) die "unknown command $cmd" ;;
esac
