#!/usr/bin/env bash
# qvrpc_outside_dump, the prototype that dumps a host from outside it, timed
# against eu-stack -s -i -p on the same host: the stuck-allocator host of the
# tests (its operator new mutex held, the service's allocator probe waiting
# for it; about 40 threads) and bench_thread_dump_host with 10 and 1,000
# threads (all but two idle on condition variables, two running). Each run of
# either tool is a new process that reads the host's modules from nothing,
# so every run is cold; "first ms" is the first run on a new host, "median
# ms" the median of the runs that follow. "max RSS" is the prototype's peak
# resident memory (GNU time); "in-process first ms" the service's own first
# dump of the same host (made after the prototype's runs), where it can make
# one. Usage:
# bash bench/outside_dump.sh [runs]   (default 10; root, for ptrace access
# and the private network namespace that keeps port 1338 to itself)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} != --in-namespace ]]; then
  bash "$root/scripts/setup.sh" elfutils time
  bash "$root/scripts/build.sh" >/dev/null
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-namespace "$@"' \
    "$root/bench/outside_dump.sh" "$@"
fi
shift
runs=${1:-10}
build=$root/build
cli=$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli
outside=$build/libraries/qvrpc/qvrpc_internal_service/outside/qvrpc_outside_dump
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

millis() { date +%s%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }
# Median wall time in ms of a command run $1 times.
median() {
  local n=$1
  shift
  hyperfine -N --runs "$n" --warmup 0 --export-json "$work/h.json" "$*" >/dev/null 2>&1 || true
  /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.1f" % (r["median"]*1000))' "$work/h.json"
}

# The prototype's columns for the host running as $pid.
measure() {
  local start first stacks med rss eu
  start=$(millis)
  "$outside" "$pid" >"$work/first.txt"
  first=$(elapsed "$start" "$(millis)")
  stacks=$(sed -n 's/^Read the stacks of \([0-9]*\) of \([0-9]*\) threads.*/\1\/\2/p' \
    "$work/first.txt")
  med=$(median "$runs" "$outside $pid")
  rss=$(/usr/bin/time -f %M "$outside" "$pid" 2>&1 >/dev/null | tail -1)
  eu=$(median 3 "eu-stack -s -i -p $pid")
  row=("$stacks" "$first" "$med" "$((rss / 1024)) MiB" "$eu")
}

printf '%-10s %12s %10s %10s %12s %12s %20s\n' host "stacks read" "first ms" "median ms" \
  "max RSS" "eu-stack ms" "in-process first ms"

# The stuck-allocator host: stdin from a pipe held open here.
mkfifo "$work/commands"
exec 3<>"$work/commands"
"$build/tests/stuck_allocator_host" <&3 >"$work/host.out" 2>/dev/null &
pid=$!
until grep -q ready "$work/host.out" 2>/dev/null; do sleep 0.05; done
"$cli" get_logging_config 2>/dev/null
echo "stick new" >&3
until grep -q stuck "$work/host.out"; do sleep 0.05; done
"$cli" get_threads 2>/dev/null || true
measure
printf '%-10s %12s %10s %10s %12s %12s %20s\n' stuck "${row[@]}" refused
echo quit >&3
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

for n in 10 1000; do
  "$build/bench/bench_thread_dump_host" "$n" >"$work/host.out" &
  pid=$!
  until grep -q ready "$work/host.out" 2>/dev/null; do sleep 0.05; done
  measure
  start=$(millis)
  "$cli" get_threads 2>/dev/null
  in_process=$(elapsed "$start" "$(millis)")
  printf '%-10s %12s %10s %10s %12s %12s %20s\n' "$n" "${row[@]}" "$in_process"
  kill -TERM "$pid"
  wait "$pid" || true
done
