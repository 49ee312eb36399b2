#!/usr/bin/env bash
# The server against its database, in one run: check-in over HTTP under wrk (32
# connections) beside the same check-ins run in-process by build/bench/checkin_engine_bench
# (session lookup and check-in through the same storage code, no HTTP), plus manual
# registration and /api/health over HTTP, and a single-threaded Node.js server doing the
# same (bench/node-peer) as the yardstick. Every ticket starts unchecked in each phase;
# the in-process run is tried with 4, 16 and 32 threads (EVENKO_BARE_THREADS) and the
# best counts.
#   bash bench/load/checkin_ratio.sh sqlite
#   bash bench/load/checkin_ratio.sh postgres DSN
# SQLite runs at the durability scripts/run writes, _synchronous=FULL (every answered
# write is on disk); EVENKO_SQLITE_SYNC=NORMAL measures the lighter level, and
# EVENKO_SQLITE_OPTIONS adds DSN options ("&_group_commit=0": no group commit).
# Builds nothing: run scripts/build first. Ends with a summary: requests/s, p50, p99.
set -euo pipefail
cd "$(dirname "$0")/../.."
threads=${EVENKO_BARE_THREADS:-"4 16 32"}
source bench/load/server.sh
load_args "$0" "$@"
trap 'stop_evenko; rm -rf "$work"' EXIT
sync=${EVENKO_SQLITE_SYNC:-FULL}
[ "$engine" = sqlite ] &&
  dsn="file:$work/evenko.db?_journal_mode=WAL&_synchronous=$sync${EVENKO_SQLITE_OPTIONS:-}"
setting=$engine
[ "$engine" = sqlite ] && setting="sqlite, _synchronous=$sync${EVENKO_SQLITE_OPTIONS:-}"

sql() {
  if [ "$engine" = sqlite ]; then sqlite3 "$work/evenko.db" "$1"; else psql -qAt "$dsn" -c "$1"; fi
}
# wrk's report → "requests/s p50 p99"
figures() { awk '/^Requests\/sec/ {r=$2} /^p50/ {p=$2; q=$5} END {printf "%s %s %s\n", r, p, q}'; }

start_evenko "$work" "$port" "$engine" "$dsn"
cookie=$(sign_in "$port")
event=$(create_event "$port" "$cookie" Ratio)
export EVENKO_COOKIE=$cookie EVENKO_EVENT=$event EVENKO_CODES=$work/codes.txt

echo "== manual registration over HTTP ($setting, 32 connections, ${duration}s)"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/register.lua "http://127.0.0.1:$port" |
  tee "$work/register.txt"
sql "SELECT code FROM barcodes WHERE event_id = $event" >"$work/codes.txt"
tickets=$(wc -l <"$work/codes.txt")

echo "== /api/health over HTTP"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/latency.lua \
  "http://127.0.0.1:$port/api/health" | tee "$work/health.txt"

echo "== check-in over HTTP ($tickets tickets)"
sql "UPDATE events_participants SET event_visited = FALSE WHERE event_id = $event"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/checkin.lua "http://127.0.0.1:$port" |
  tee "$work/checkin.txt"
stop_evenko

# The engine's best: each thread count in turn, every ticket unchecked again before each.
: >"$work/bare.txt"
for n in $threads; do
  echo "== check-in in-process, $n threads"
  sql "UPDATE events_participants SET event_visited = FALSE WHERE event_id = $event"
  build/bench/checkin_engine_bench "$dsn" "${cookie#session_id=}" "$event" "$work/codes.txt" \
    "$n" "$duration" | tee -a "$work/bare.txt"
done
sort -k2 -g -r "$work/bare.txt" | head -1 >"$work/bare-best.txt"

# The yardstick: a single-threaded Node.js server with the same statements on the same
# database (bench/node-peer; better-sqlite3 built here from source against the system's
# Node headers, since prebuilt binaries come from a host this machine does not reach).
peer=bench/node-peer
if [ ! -d "$peer/node_modules" ]; then
  (cd "$peer" && npm_config_nodedir=/usr npm ci --build-from-source --no-audit --no-fund >/dev/null)
fi
peer_dsn=$dsn
[ "$engine" = sqlite ] && peer_dsn=$work/evenko.db
sql "UPDATE events_participants SET event_visited = FALSE WHERE event_id = $event"
PEER_SQLITE_SYNC=$sync node "$peer/server.mjs" "$engine" "$peer_dsn" "$port" >"$work/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
echo "== Node.js peer ($(node --version), synchronous=$sync, better-sqlite3 $(node -p "require('./$peer/node_modules/better-sqlite3/package.json').version"), pg $(node -p "require('./$peer/node_modules/pg/package.json').version")): /api/health"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/latency.lua \
  "http://127.0.0.1:$port/api/health" | tee "$work/peer-health.txt"
echo "== Node.js peer: check-in"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/checkin.lua "http://127.0.0.1:$port" |
  tee "$work/peer-checkin.txt"
kill "$peer_pid"
wait "$peer_pid" 2>/dev/null || true

read -r reg_rate reg_p50 reg_p99 < <(figures <"$work/register.txt")
read -r health_rate health_p50 health_p99 < <(figures <"$work/health.txt")
read -r http_rate http_p50 http_p99 < <(figures <"$work/checkin.txt")
read -r peer_health_rate peer_health_p50 peer_health_p99 < <(figures <"$work/peer-health.txt")
read -r peer_rate peer_p50 peer_p99 < <(figures <"$work/peer-checkin.txt")
read -r bare_rate bare_p50 bare_p99 < <(awk '{print $2, $5, $8}' "$work/bare-best.txt")
errors=$(grep -c "Non-2xx" "$work/register.txt" || true)
echo "== $setting summary (requests/s, p50 ms, p99 ms)"
echo "registration over HTTP: $reg_rate $reg_p50 $reg_p99 (non-2xx answers: $([ "$errors" = 0 ] && echo none || grep Non-2xx "$work/register.txt"))"
echo "health over HTTP:       $health_rate $health_p50 $health_p99"
echo "check-in over HTTP:     $http_rate $http_p50 $http_p99"
echo "check-in in-process:    $bare_rate $bare_p50 $bare_p99 (the best of $threads threads)"
sed 's/^bare: /  in-process run: /' "$work/bare.txt"
echo "Node.js peer, health:   $peer_health_rate $peer_health_p50 $peer_health_p99"
echo "Node.js peer, check-in: $peer_rate $peer_p50 $peer_p99"
awk -v h="$http_rate" -v b="$bare_rate" -v hp="$http_p99" -v bp="$bare_p99" \
  'BEGIN {printf "check-in HTTP / in-process: rate %.2f, p99 %.2f\n", h / b, hp / bp}'
# The same concurrency on both sides: the in-process run with as many threads as wrk has
# connections (the last of $threads), and the least mean latency that 32 requests in
# flight allow at the in-process best rate (Little's law: in flight / rate).
read -r same_rate same_p99 < <(tail -1 "$work/bare.txt" | awk '{print $2, $8}')
awk -v hp="$http_p99" -v sp="$same_p99" -v sr="$same_rate" -v b="$bare_rate" \
  'BEGIN {printf "check-in p99 HTTP / in-process at the same concurrency (%s/s): %.2f; at the in-process best (%s/s) 32 requests in flight take %.2f ms each on average\n", sr, hp / sp, b, 32000 / b}'
