#!/usr/bin/env bash
# Latency and throughput of POST /invoke/greet through the loopback bridge of a running
# `ferrowind serve`, measured with wrk: one connection (one thread) and 16 connections (16
# threads), in interleaved repetitions, beside nginx answering `return 200` on loopback (the
# peer: the same connections, the same request, one nginx worker per core).
#
#   bench/program/bridge_bench.sh [BUILD_DIR] [DURATION] [REPETITIONS]   defaults: build 5s 5
#
# Prints each run's p50, p99 and requests/second, then per case the median and the range
# over the repetitions, and the ratios of the medians (bridge / nginx). Goals: p50 at or below
# nginx's on 1 and 16 connections, p99 on 16 within 1.2 times nginx's.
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
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then kill -TERM "$nginx_pid" 2>/dev/null || true; fi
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

# nginx answering every request with 200 and an empty body, on a free loopback port.
nginx_url=""
if command -v nginx >/dev/null; then
  nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server { listen 127.0.0.1:$nginx_port; location / { return 200; } }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.err" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
    sleep 0.1
  done
  nginx_url="http://127.0.0.1:$nginx_port"
fi

# wrk prints latencies as 77.00us, 1.51ms or 2.00s: in microseconds.
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /ms$/) n *= 1000; else if (v ~ /[0-9]s$/) n *= 1000000; printf "%.1f", n }'; }
declare -A p50s p99s rpss
# One wrk run: records its figures under the key.
measure() {
  local key="$1" connections="$2" target="$3" report
  report="$(HALCYRA_TOKEN="$token" wrk -t"$connections" -c"$connections" -d"$duration" --latency \
    -s "$here/wrk_invoke.lua" "$target")"
  if grep -qE 'Non-2xx|Socket errors' <<<"$report"; then
    echo "$report" >&2
    echo "errors in run $rep of $key" >&2
    exit 1
  fi
  p50="$(to_us "$(awk '$1 == "50%" {print $2}' <<<"$report")")"
  p99="$(to_us "$(awk '$1 == "99%" {print $2}' <<<"$report")")"
  rps="$(awk '$1 == "Requests/sec:" {print $2}' <<<"$report")"
  echo "run $rep, $key: p50=${p50}us p99=${p99}us requests/s=$rps"
  p50s[$key]+="$p50 "
  p99s[$key]+="$p99 "
  rpss[$key]+="$rps "
}
for rep in $(seq "$repetitions"); do
  for connections in 1 16; do
    measure "bridge-$connections" "$connections" "$url/invoke/greet"
    [[ -n "$nginx_url" ]] && measure "nginx-$connections" "$connections" "$nginx_url/invoke/greet"
  done
done

# The median and the range of a list of numbers.
spread() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s (%s-%s)", m, v[1], v[NR] }'; }
median() { spread "$1" | cut -d' ' -f1; }
echo
for key in bridge-1 nginx-1 bridge-16 nginx-16; do
  [[ -n "${p50s[$key]:-}" ]] || continue
  echo "summary, $key, median (range) of $repetitions runs:" \
    "p50=$(spread "${p50s[$key]}")us p99=$(spread "${p99s[$key]}")us" \
    "requests/s=$(spread "${rpss[$key]}")"
done
if [[ -n "$nginx_url" ]]; then
  for connections in 1 16; do
    awk -v a="$(median "${p50s[bridge-$connections]}")" -v b="$(median "${p50s[nginx-$connections]}")" \
        -v c="$(median "${p99s[bridge-$connections]}")" -v d="$(median "${p99s[nginx-$connections]}")" \
        -v n="$connections" 'BEGIN { printf "ratio bridge/nginx, %s connection(s): p50 %.2fx, p99 %.2fx\n", n, a / b, c / d }'
  done
fi
echo "goals: p50 at or below nginx's on 1 and 16 connections, p99 on 16 within 1.2x nginx's"
