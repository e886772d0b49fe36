#!/usr/bin/env bash
# Starts the demo host of a build tree on localhost:1338, runs the five
# subcommands against it, stops it and shows its log. Usage: run_demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
cli="$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli"
host_log=$(mktemp)
# A small, known environment with two secrets, to show how they are hidden:
# one by its name, one inside a URL.
env -i PATH=/usr/bin:/bin HOME=/srv/demo LANG=C.UTF-8 DEMO_API_TOKEN=not-for-your-eyes \
  DATABASE_URL=postgres://demo:demo-db-password@db.internal:5432/orders \
  "$build/demo/qvrpc_demo_host" 60 2>"$host_log" &
host=$!
trap '{ kill "$host" && wait "$host"; } 2>/dev/null || true; rm -f "$host_log"' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null && break
  sleep 0.05
done
# The port opens while the service starts; the host names its workers after.
for _ in $(seq 200); do
  cat /proc/"$host"/task/*/comm 2>/dev/null | grep -q '^http-worker-' && break
  sleep 0.05
done

status=0
run() {
  echo
  echo "\$ qvrpc_internal_service_cli $1"
  "$cli" "$1" || status=1
}
run get_threads
run get_environment
run get_logging_config
run enable_http_request_logging
sleep 1 # the demo host's workers log each request meanwhile
run disable_http_request_logging
kill -INT "$host"
wait "$host" || status=1
echo
echo "The demo host's own log (requests appear only while logging was on):"
cat "$host_log"
exit "$status"
