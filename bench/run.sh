#!/usr/bin/env bash
# One get_threads call, whole process, against a fast local service: a 4 KB
# and a 4,000,000-byte dump, standard error to /dev/null, side by side with
# the floor (a raw-socket C client), python3-grpcio and a dynamic grpc++
# client. Usage: bash bench/run.sh [runs]   (default 50; root, for the
# private network namespace that keeps port 1338 to itself)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} != --in-namespace ]]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh" >/dev/null
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-namespace "$@"' \
    "$root/bench/run.sh" "$@"
fi
shift
runs=${1:-50}
build=$root/build
cli=$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli
names=(floor python3-grpcio "grpc++ dynamic" qvrpc_internal_service_cli)
commands=(
  "$build/bench/bench_floor_client"
  "/usr/bin/python3 $root/bench/python_client.py"
  "$build/bench/bench_dynamic_client"
  "$cli get_threads"
)
work=$(mktemp -d)
trap 'kill "${service:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

strip -o "$work/stripped" "$cli"
printf 'executable: %s bytes, %s bytes stripped\n' "$(stat -c %s "$cli")" "$(stat -c %s "$work/stripped")"
printf '%d runs each after 5 warm-up runs; medians; ratios to the floor\n' "$runs"

for size in 4096 4000000; do
  "$build/bench/bench_service" "$size" &
  service=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null && break
    sleep 0.05
  done
  echo
  printf '%s-byte dump\n' "$size"
  printf '%-28s %10s %7s %9s %7s %10s %7s %8s\n' client "wall ms" "x" "cpu ms" "x" "rss KiB" "x" faults
  floor=()
  for i in "${!names[@]}"; do
    read -r -a command <<<"${commands[$i]}"
    hyperfine -N --runs "$runs" --warmup 5 --export-json "$work/h.json" "${commands[$i]}" \
      >/dev/null 2>&1
    wall=$(/usr/bin/python3 -c 'import json,sys; print("%.3f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$work/h.json")
    read -r _ cpu rss faults failed < <("$build/bench/bench_measure" "$runs" 5 "${command[@]}")
    ((failed == 0)) || echo "warning: ${names[$i]} failed $failed runs" >&2
    if ((i == 0)); then floor=("$wall" "$cpu" "$rss"); fi
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
    printf '%-28s %10s %7s %9s %7s %10s %7s %8s\n' "${names[$i]}" "$wall" "$(ratio "$wall" "${floor[0]}")" \
      "$cpu" "$(ratio "$cpu" "${floor[1]}")" "$rss" "$(ratio "$rss" "${floor[2]}")" "$faults"
  done
  kill "$service"
  wait "$service" 2>/dev/null || true
done
