#!/usr/bin/env bash
# Latency and throughput of POST /invoke/greet through the loopback bridge of a running
# `ferrowind serve`, measured with wrk: one connection (one thread) and 16 connections (16
# threads), in interleaved repetitions.
#
#   bench/program/bridge_bench.sh [BUILD_DIR] [DURATION] [REPETITIONS]   defaults: build 5s 5
#
# Prints each run's p50, p99 and requests/second, then per case the median and the range
# over the repetitions. Goals: p50 <= 80 us on one connection, <= 150 us on 16.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"
duration="${2:-5s}"
repetitions="${3:-5}"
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

# wrk prints latencies as 77.00us, 1.51ms or 2.00s: in microseconds.
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /[0-9]s$/) n *= 1000000; printf "%.1f", n }'; }
declare -A p50s p99s rpss
for rep in $(seq "$repetitions"); do
  for connections in 1 16; do
    report="$(HALCYRA_TOKEN="$token" wrk -t"$connections" -c"$connections" -d"$duration" --latency \
      -s "$here/wrk_invoke.lua" "$url/invoke/greet")"
    if grep -qE 'Non-2xx|Socket errors' <<<"$report"; then
      echo "$report" >&2
      echo "errors in run $rep with $connections connections" >&2
      exit 1
    fi
    p50="$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$report")")"
    p99="$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$report")")"
    rps="$(awk '$1 == "Requests/sec:" {print $2}' <<<"$report")"
    echo "run $rep, $connections connection(s): p50=${p50}us p99=${p99}us requests/s=$rps"
    p50s[$connections]+="$p50 "
    p99s[$connections]+="$p99 "
    rpss[$connections]+="$rps "
  done
done

# The median and the range of a list of numbers.
spread() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s (%s-%s)", m, v[1], v[NR] }'; }
echo
for connections in 1 16; do
  echo "summary, $connections connection(s), median (range) of $repetitions runs:" \
    "p50=$(spread "${p50s[$connections]}")us p99=$(spread "${p99s[$connections]}")us" \
    "requests/s=$(spread "${rpss[$connections]}")"
done
echo "goals: p50 <= 80us on one connection, <= 150us on 16"
