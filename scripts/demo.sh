#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo diagnostics service on
# localhost:1338, runs the five subcommands against it and stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [[ ${1:-} != --in-namespace ]]; then
  bash "$root/scripts/setup.sh"
  bash "$root/scripts/build.sh"
  if (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null; then
    # Something on this machine holds 1338 already: show the demo on a
    # loopback of its own rather than talk to that process.
    echo "Port 1338 is taken on this machine; running the demo in a private network namespace."
    exec unshare --net bash -c 'ip link set lo up && exec bash "$0" --in-namespace' \
      "$root/scripts/demo.sh"
  fi
fi

cli="$root/build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli"
# A small, known environment, with one secret to show that it is redacted.
env -i PATH=/usr/bin:/bin HOME=/srv/demo LANG=C.UTF-8 DEMO_API_TOKEN=not-for-your-eyes \
  "$root/build/demo/qvrpc_demo_service" 60 &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null && break
  sleep 0.05
done

status=0
for subcommand in get_threads get_environment get_logging_config \
  enable_http_request_logging disable_http_request_logging; do
  echo
  echo "\$ qvrpc_internal_service_cli $subcommand"
  "$cli" "$subcommand" || status=1
done
exit "$status"
