#!/usr/bin/env bash
# The thread dump of a host with 10, 100, 1,000 and 3,000 threads (all but
# two idle on condition variables, two running), and of the stuck host of
# the tests (deadlocks, convoys, a pool, a socket, a child, a sleep; about 230
# threads), timed whole from the client, side by side with eu-stack -s -i -p
# and gdb's "thread apply all bt" on the same host. Every dump is analysed
# (who waits for what, deadlocks, identical stacks once); "lines" is the
# length of a warm dump. The hosts release their symbol session 2 s after a
# dump: "first" is the host's first dump, "cold" the median of three dumps
# each taken after the release (what an operator's dump a minute after the
# last one costs), "warm" the median of dumps back to back. RSS is the
# host's before its first dump, right after a warm dump, and after the
# release. Usage: bash bench/thread_dump.sh [warm runs]   (default 20; root,
# for the private network namespace that keeps port 1338 to itself)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} != --in-namespace ]]; then
  bash "$root/scripts/setup.sh" elfutils gdb
  bash "$root/scripts/build.sh" >/dev/null
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-namespace "$@"' \
    "$root/bench/thread_dump.sh" "$@"
fi
shift
runs=${1:-20}
build=$root/build
cli=$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli
work=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# The hosts' symbol session release, and the pause after a dump that passes it.
release_ms=2000
past_release=2.6
millis() { date +%s%N; }
rss_mib() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }
# Median wall time in ms of a command run $1 times.
median() {
  local n=$1
  shift
  hyperfine -N --runs "$n" --warmup 0 --export-json "$work/h.json" "$*" >/dev/null 2>&1 || true
  /usr/bin/python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.1f" % (r["median"]*1000))' "$work/h.json"
}

# One row: the host started by the command given, dumped cold, then warm.
measure() {
  local label=$1
  shift
  # The last host's output says "ready" too.
  rm -f "$work/host.out"
  "$@" >"$work/host.out" &
  pid=$!
  until grep -q ready "$work/host.out" 2>/dev/null; do sleep 0.05; done
  local start first listed cold colds warm dump lines eu gdb signals before during after
  before=$(rss_mib "$pid")
  start=$(millis)
  "$cli" get_threads 2>"$work/first.txt"
  first=$(elapsed "$start" "$(millis)")
  listed=$(grep -c '^Thread ' "$work/first.txt")
  colds=()
  for _ in 1 2 3; do
    sleep "$past_release"
    start=$(millis)
    "$cli" get_threads 2>/dev/null
    colds+=("$(elapsed "$start" "$(millis)")")
  done
  cold=$(printf '%s\n' "${colds[@]}" | sort -n | sed -n 2p)
  warm=$(median "$runs" "$cli get_threads")
  "$cli" get_threads 2>"$work/warm.txt"
  during=$(rss_mib "$pid")
  dump=$(sed -n 's/^Sampled .* in \([0-9.]*\) ms.*/\1/p' "$work/warm.txt")
  lines=$(wc -l <"$work/warm.txt")
  sleep "$past_release"
  after=$(rss_mib "$pid")
  eu=$(median 3 "eu-stack -s -i -p $pid")
  gdb=$(median 1 "gdb -batch -ex 'thread apply all bt' -p $pid")
  kill -TERM "$pid"
  wait "$pid" || true
  signals=$(sed -n 's/^signals sent //p' "$work/host.out")
  printf '%-12s %9s %9s %9s %9s %7s %12s %10s %8s %18s\n' "$label ($listed)" "$first" "$cold" \
    "$warm" "$dump" "$lines" "$eu" "$gdb" "${signals:--}" "$before/$during/$after"
}

printf '%-12s %9s %9s %9s %9s %7s %12s %10s %8s %18s\n' threads "first ms" "cold ms" "warm ms" \
  "dump ms" lines "eu-stack ms" "gdb ms" signals "RSS MiB b/d/a"
for n in 10 100 1000 3000; do
  measure "$n" "$build/bench/bench_thread_dump_host" "$n" "$release_ms"
done
measure stuck "$build/tests/stuck_threads_host" "$release_ms"
