#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only a loopback
# interface, so that it can use the fixed port 1338 whatever else holds that
# port on this machine. Where no namespace can be made (not root), the
# command runs in the machine's own network.
set -euo pipefail
if unshare --net true 2>/dev/null; then
  exec unshare --net bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
echo "in_private_network.sh: no private network namespace; using the machine's loopback" >&2
exec "$@"
