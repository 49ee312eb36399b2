#!/usr/bin/env bash
# Manual registration and check-in through HAProxy (round robin) in front of one and then
# two replicas of the online instance, each time on a fresh database, with wrk
# (32 connections).
#   bash bench/load/replicas_load.sh                  # on the test cluster (scripts/pg-test-cluster)
#   bash bench/load/replicas_load.sh 'postgres://...' # databases are made beside this one
# Builds nothing: run scripts/build first. EVENKO_LOAD_SECONDS sets each phase's length.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/server.sh
dsn=${1:-}
if [ -z "$dsn" ]; then
  eval "$(bash scripts/pg-test-cluster)"
  dsn=$EVENKO_TEST_PG_DSN
fi
duration=${EVENKO_LOAD_SECONDS:-10}
proxy_port=${EVENKO_LOAD_PORT:-18090}
work=$(mktemp -d)
base=${dsn%%\?*}
query=${dsn#"$base"}
pids=()
stop_all() {
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

for count in 1 2; do
  name="evenko_bench_replicas_$count"
  psql -qAt "$dsn" -c "DROP DATABASE IF EXISTS $name" -c "CREATE DATABASE $name" >/dev/null
  db="${base%/*}/$name$query"
  servers=""
  for ((i = 0; i < count; i++)); do
    port=$((proxy_port + 1 + i))
    start_evenko "$work/r$count-$i" "$port" postgres "$db"
    pids+=("$pid")
    servers+="  server r$i 127.0.0.1:$port check inter 2s"$'\n'
  done
  cat >"$work/haproxy-$count.cfg" <<CFG
defaults
  mode http
  option forwardfor
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend evenko
  bind 127.0.0.1:$proxy_port
  default_backend replicas
backend replicas
  balance roundrobin
$servers
CFG
  haproxy -q -db -f "$work/haproxy-$count.cfg" &
  pids+=($!)
  for _ in $(seq 50); do curl -fs "http://127.0.0.1:$proxy_port/api/health" >/dev/null && break; sleep 0.1; done
  cookie=$(sign_in "$proxy_port")
  event=$(create_event "$proxy_port" "$cookie" "Load $count")
  export EVENKO_COOKIE=$cookie EVENKO_EVENT=$event EVENKO_CODES=$work/codes-$count.txt
  echo "== manual registration through HAProxy, $count replica(s), 32 connections, ${duration}s"
  wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/register.lua "http://127.0.0.1:$proxy_port"
  psql -qAt "$db" -c "SELECT code FROM barcodes WHERE event_id = $event" >"$EVENKO_CODES"
  echo "== check-in through HAProxy, $count replica(s), 32 connections, ${duration}s"
  wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/checkin.lua "http://127.0.0.1:$proxy_port"
  stop_all
  psql -qAt "$dsn" -c "DROP DATABASE IF EXISTS $name" >/dev/null
done
