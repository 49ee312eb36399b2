#!/usr/bin/env bash
# Load figures for manual registration, check-in and car votes with wrk (32 connections),
# and the time to make a batch of 500 car stickers.
#   bash bench/load/visitor_load.sh sqlite            # offline instance, SQLite (WAL)
#   bash bench/load/visitor_load.sh postgres DSN      # online instance on PostgreSQL
# Builds nothing: run scripts/build first. Prints wrk's report for each phase.
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/load/server.sh
load_args "$0" "$@"
trap 'stop_evenko; [ -n "${EVENKO_LOAD_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"' EXIT

start_evenko "$work" "$port" "$engine" "$dsn"
cookie=$(sign_in "$port")
event=$(create_event "$port" "$cookie" Load)
export EVENKO_COOKIE=$cookie EVENKO_EVENT=$event EVENKO_CODES=$work/codes.txt

echo "== manual registration ($engine, 32 connections, ${duration}s)"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/register.lua "http://127.0.0.1:$port"

if [ "$engine" = sqlite ]; then
  sqlite3 "$work/evenko.db" "SELECT code FROM barcodes WHERE event_id = $event" >"$work/codes.txt"
else
  psql -qAt "$dsn" -c "SELECT code FROM barcodes WHERE event_id = $event" >"$work/codes.txt"
fi
echo "== check-in ($engine, 32 connections, ${duration}s, $(wc -l <"$work/codes.txt") tickets)"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/checkin.lua "http://127.0.0.1:$port"
if [ "$engine" = sqlite ]; then
  visited=$(sqlite3 "$work/evenko.db" "SELECT count(*) FROM events_participants WHERE event_visited")
else
  visited=$(psql -qAt "$dsn" -c "SELECT count(*) FROM events_participants WHERE event_visited")
fi
echo "checked in: $visited (the rest of the scans answered 409 already_used)"

show=$(curl -fs -H "Cookie: $cookie" -H 'Content-Type: application/json' \
  -d '{"name":"Load show"}' "http://127.0.0.1:$port/api/car-events" | sed -E 's/.*"id":([0-9]+).*/\1/')
curl -fs -o /dev/null -X PUT -H "Cookie: $cookie" -d '{"is_active":true}' \
  "http://127.0.0.1:$port/api/car-events/$show"
echo "== 500 stickers in one request ($engine)"
curl -fs -o /dev/null -w '%{time_total} s\n' -X POST -H "Cookie: $cookie" \
  "http://127.0.0.1:$port/api/car-events/$show/qrs?count=500"
curl -fs -H "Cookie: $cookie" "http://127.0.0.1:$port/api/car-events/$show/qrs" |
  grep -o '"token":"[^"]*"' | cut -d'"' -f4 | head -20 >"$work/tokens.txt"
export EVENKO_TOKENS=$work/tokens.txt
echo "== car votes ($engine, 32 connections, ${duration}s, a new voter per request)"
wrk -t2 -c32 -d"${duration}s" --latency -s bench/load/vote.lua "http://127.0.0.1:$port"
