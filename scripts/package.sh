#!/usr/bin/env bash
# Installs what is needed, builds, and makes the two Debian packages
# build/qvrpc-internal-service-cli_<version>_amd64.deb (the CLI) and
# build/libqvrpc-internal-service-dev_<version>_amd64.deb (the service library).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
cpack -G DEB
