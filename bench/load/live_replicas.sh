#!/usr/bin/env bash
# The delay of a live message from one replica of the online instance to a screen of
# another: two replicas on one fresh database of the PostgreSQL server DSN, one event with
# one checked-in visitor, then build/bench/live_replicas_bench (1,000 draws on replica A,
# each timed until its "new_draw" is read from a screen on replica B: p50_us, p99_us).
#   eval "$(bash scripts/pg-test-cluster)"
#   bash bench/load/live_replicas.sh "$EVENKO_TEST_PG_DSN"
# EVENKO_LOAD_PORT sets replica A's port (B takes the next one).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/load/server.sh

server_dsn=${1:-${EVENKO_TEST_PG_DSN:-}}
[ -n "$server_dsn" ] || { echo "usage: $0 POSTGRES_DSN" >&2; exit 2; }
port_a=${EVENKO_LOAD_PORT:-18090}
port_b=$((port_a + 1))
work=$(mktemp -d)
db=evenko_live_bench_$$
psql -q "$server_dsn" -c "CREATE DATABASE $db" >/dev/null
dsn=$(psql -qAt "$server_dsn" -c "SELECT 'postgres://' || current_user || '@' || host(inet_server_addr()) || ':' || inet_server_port() || '/$db?sslmode=disable'")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  psql -q "$server_dsn" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null || true
  [ -n "${EVENKO_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

start_evenko "$work/a" "$port_a" postgres "$dsn"
pids+=("$pid")
start_evenko "$work/b" "$port_b" postgres "$dsn"
pids+=("$pid")

cookie=$(sign_in "$port_a")
event=$(create_event "$port_a" "$cookie" "Live bench")
code=$(curl -fs -H "Cookie: $cookie" -H 'Content-Type: application/json' \
  -d "{\"event_id\":$event,\"first_name\":\"Ann\",\"last_name\":\"Lee\",\"email\":\"ann@example.org\",\"age\":30,\"sex\":\"female\"}" \
  "http://127.0.0.1:$port_a/api/register-participant-manual" | sed -E 's/.*"code":"([^"]+)".*/\1/')
curl -fs -o /dev/null -H "Cookie: $cookie" -H 'Content-Type: application/json' \
  -d "{\"barcode\":\"$code\",\"event_id\":$event}" "http://127.0.0.1:$port_a/api/scan-barcode"

EVENKO_LIVE_A_PORT=$port_a EVENKO_LIVE_B_PORT=$port_b EVENKO_LIVE_COOKIE=$cookie \
  EVENKO_LIVE_EVENT=$event "${EVENKO_BENCH_BIN:-build/bench/live_replicas_bench}"
