#!/usr/bin/env bash
# Latency and throughput of POST /invoke/greet through the loopback bridge of a running
# `ferrowind serve`, measured with wrk (16 connections, 16 threads).
#
#   bench/bridge_bench.sh [BUILD_DIR] [DURATION]      defaults: build 10s
#
# Prints wrk's report (latency percentiles with --latency, requests/second) and a summary
# line with p50, p99 and requests/second. Goal: p50 <= 150 us.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../build}"
duration="${2:-10s}"
exe="$build/ferrowind"
[[ -x "$exe" ]] || { echo "no program at $exe (build it first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/bridge-bench-XXXXXX")"
server=""
cleanup() {
  if [[ -n "$server" ]] && kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Its own home and XDG folders, so the run leaves nothing behind.
mkdir -p "$work/home" "$work/xdg"
HOME="$work/home" XDG_DATA_HOME="$work/xdg" XDG_CONFIG_HOME="$work/xdg" \
  "$exe" serve --data-dir "$work/data" --port 0 >"$work/server.out" 2>"$work/server.err" &
server=$!

for _ in $(seq 300); do
  [[ -s "$work/data/bridge.json" ]] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$work/data/bridge.json" ]] || { echo "the bridge did not start" >&2; exit 1; }

field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" "$work/data/bridge.json"; }
url="$(field url)"
token="$(field token)"

# One call first: a wrong answer here would make the measurement meaningless.
answer="$(curl -sS -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"name":"Ann"}' -w ' %{http_code}' "$url/invoke/greet")"
[[ "$answer" == *" 200" ]] || { echo "greet answered: $answer" >&2; exit 1; }

report="$(HALCYRA_TOKEN="$token" wrk -t16 -c16 -d"$duration" --latency \
  -s "$here/wrk_invoke.lua" "$url/invoke/greet")"
echo "$report"

p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
rps="$(awk '$1 == "Requests/sec:" {print $2}' <<<"$report")"
errors="$(grep -E 'Non-2xx|Socket errors' <<<"$report" || true)"
echo
echo "summary: p50=$p50 p99=$p99 requests/s=$rps (goal p50 <= 150us)${errors:+ ; $errors}"
