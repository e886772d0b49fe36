#!/usr/bin/env bash
# Installs what is needed, builds, and makes the Debian package
# build/qvrpc-internal-service-cli_<version>_amd64.deb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
cpack -G DEB
