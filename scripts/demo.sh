#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo host with its diagnostics
# service on localhost:1338, runs the five subcommands against it and stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
if (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null; then
  # Something on this machine holds 1338 already: show the demo on a loopback
  # of its own rather than talk to that process.
  echo "Port 1338 is taken on this machine; running the demo in a private network namespace."
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" "$1"' \
    "$root/scripts/run_demo.sh" "$root/build"
fi
exec bash "$root/scripts/run_demo.sh" "$root/build"
