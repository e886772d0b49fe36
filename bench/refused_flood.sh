#!/usr/bin/env bash
# What each HTTP/2 attack of tests/hostile_peer.cc, from uid 65534, costs the
# demo host: its CPU time (all its threads) per connection, and its resident
# memory rise, side by side with the floor (bench/accept_floor.c: accept and
# reset, nothing else) under the same attack. Prefix with `taskset -c 0,1`
# for two cores. Usage: bash bench/refused_flood.sh [seconds]   (default 60;
# root, for setpriv and the private network namespace)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} != --in-namespace ]]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" >/dev/null
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-namespace "$@"' \
    "$root/bench/refused_flood.sh" "$@"
fi
shift
seconds=${1:-60}
build=$root/build
work=$(mktemp -d)
chmod 755 "$work"
trap 'kill "${host:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# uid 65534 may not reach the build tree.
cp "$build/tests/hostile_peer" "$work/hostile_peer"
attack() { setpriv --reuid=65534 --regid=65534 --clear-groups "$work/hostile_peer" "$1" "$seconds" 4; }
connections() { sed -n 's/.*connections=\([0-9]*\).*/\1/p'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kb() { awk -v name="$2:" '$1 == name { print $2 }' "/proc/$1/status"; }

printf '%d cores, %d s each, 4 attacking connections at a time\n' "$(nproc)" "$seconds"
printf '%-20s %12s %14s %12s %14s %14s\n' attack connections "host us/conn" "rss rise KiB" \
  "floor conns" "floor us/conn"
for name in rapid_reset continuation settings_ping hpack connection_flood; do
  "$build/demo/qvrpc_demo_host" $((seconds + 30)) 2>/dev/null &
  host=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null && break
    sleep 0.05
  done
  rss_before=$(status_kb "$host" VmRSS)
  echo 5 >"/proc/$host/clear_refs"
  ticks_before=$(cpu_ticks "$host")
  count=$(attack "$name" | connections)
  ticks=$(($(cpu_ticks "$host") - ticks_before))
  peak=$(status_kb "$host" VmHWM)
  kill "$host"
  wait "$host" 2>/dev/null || true

  "$build/bench/bench_accept_floor" $((seconds + 1)) >"$work/floor" &
  floor=$!
  sleep 0.3
  floor_count=$(attack "$name" | connections)
  wait "$floor"
  read -r _ floor_us <"$work/floor"
  host_us=$(awk -v t="$ticks" -v n="$count" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
  printf '%-20s %12s %14s %12s %14s %14s\n' "$name" "$count" "$host_us" \
    "$((peak - rss_before))" "$floor_count" "$floor_us"
done
