#!/usr/bin/env bash
# The service library as other projects use it: installed into an empty
# prefix, examples/host built against that prefix alone with CMake and then
# with pkg-config only, each run and dumped with the CLI; then the -dev Debian
# package (fields, files, lintian) installed into this machine and the example
# built against /usr. Needs port 1338 to itself (run it in a private network
# namespace) and root for the package install.
# Usage: library_package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
cli=$build/libraries/qvrpc/qvrpc_internal_service_cli/qvrpc_internal_service_cli
work=$(mktemp -d)
installed_package=0
host=
cleanup() {
  [[ -n $host ]] && kill "$host" 2>/dev/null
  ((installed_package)) && dpkg -r libqvrpc-internal-service-dev >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts a built example host, dumps it with the CLI and stops it with SIGTERM.
dump_example() {
  local what=$1 exe=$2
  "$exe" 2>"$work/host.log" &
  host=$!
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/1338) 2>/dev/null && break
    kill -0 "$host" 2>/dev/null || fail "$what: the host ended: $(cat "$work/host.log")"
    sleep 0.05
  done
  # The port is open once Start has bound it; the host starts and names its
  # workers after Start returns, so a dump may come before them.
  local dump missing
  for _ in $(seq 100); do
    dump=$("$cli" get_threads 2>&1) || fail "$what: get_threads failed: $dump"
    missing=
    for worker in worker-1 worker-2 worker-3; do
      [[ $dump == *"\"$worker\""* ]] || missing=$worker
    done
    [[ -z $missing ]] && break
    sleep 0.1
  done
  [[ -z $missing ]] || fail "$what: the dump has no thread $missing: $dump"
  kill -TERM "$host"
  wait "$host" || fail "$what: the host exited $? on SIGTERM: $(cat "$work/host.log")"
  host=
  echo "$what: built, ran, dumped, stopped"
}

# The CLI alone, then everything, each into an empty prefix.
cmake --install "$build" --prefix "$work/cli" --component cli >/dev/null
[[ -z $(find "$work/cli" -name '*.a' -o -name '*.h' -o -name '*.pc') ]] ||
  fail "the cli component installs library files"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libqvrpc_internal_service.a)")
for f in include/qvrpc/qvrpc_internal_service/diagnostics_service.h \
  include/qvrpc/qvrpc_internal_service/qv/services/qvrpc_internal/v1alpha1/service.pb.h \
  share/qvrpc/proto/qv/services/qvrpc_internal/v1alpha1/service.proto \
  "${libdir#"$prefix"/}/libqvrpc_internal_service_proto.a" \
  "${libdir#"$prefix"/}/pkgconfig/qvrpc_internal_service.pc" \
  "${libdir#"$prefix"/}/cmake/qvrpc_internal_service/qvrpc_internal_serviceConfig.cmake" \
  "${libdir#"$prefix"/}/cmake/qvrpc_internal_service/qvrpc_internal_serviceConfigVersion.cmake"; do
  [[ -f $prefix/$f ]] || fail "cmake --install did not install $f"
done
cmp -s "$prefix/share/qvrpc/proto/qv/services/qvrpc_internal/v1alpha1/service.proto" \
  "$source/proto/qv/services/qvrpc_internal/v1alpha1/service.proto" || fail "the schema differs"

# A copy of the example outside this tree, so that nothing can reach back into it.
cp -r "$source/examples/host" "$work/example"
cmake -S "$work/example" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_PREFIX_PATH=$prefix" >"$work/configure.log" 2>&1 ||
  fail "configuring the example against the prefix: $(cat "$work/configure.log")"
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 ||
  fail "building the example against the prefix: $(cat "$work/build.log")"
dump_example "CMake, prefix" "$work/cmake-build/example_host"

# A version this package does not satisfy is refused.
sed 's/qvrpc_internal_service 0.2 CONFIG/qvrpc_internal_service 1.0 CONFIG/' \
  "$work/example/CMakeLists.txt" >"$work/CMakeLists.txt.v1"
mkdir "$work/example-v1" && cp "$work/example/host.cc" "$work/example-v1/" &&
  mv "$work/CMakeLists.txt.v1" "$work/example-v1/CMakeLists.txt"
if cmake -S "$work/example-v1" -B "$work/v1-build" "-DCMAKE_PREFIX_PATH=$prefix" >/dev/null 2>&1; then
  fail "find_package(qvrpc_internal_service 1.0) accepted version 0.2"
fi

export PKG_CONFIG_PATH=$libdir/pkgconfig
g++ -std=c++17 -O2 -o "$work/pc-host" "$work/example/host.cc" \
  $(pkg-config --cflags --libs qvrpc_internal_service) || fail "building with pkg-config"
unset PKG_CONFIG_PATH
dump_example "pkg-config, prefix" "$work/pc-host"

# The -dev package.
(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=dev -B "$work/package" >/dev/null)
deb=$(echo "$work"/package/libqvrpc-internal-service-dev_*_amd64.deb)
[[ -f $deb ]] || fail "no -dev package was built: $(ls "$work/package")"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == libqvrpc-internal-service-dev ]] || fail "Package: $(field Package)"
[[ $(field Section) == libdevel ]] || fail "Section: $(field Section)"
for dependency in libgrpc++-dev libprotobuf-dev libabsl-dev libdw-dev libelf-dev libre2-dev libnghttp2-dev; do
  [[ $(field Depends) == *"$dependency"* ]] || fail "Depends lacks $dependency: $(field Depends)"
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/files"
grep -q '^./usr/share/doc/libqvrpc-internal-service-dev/copyright$' "$work/files" ||
  fail "no copyright file"
if grep -v -e '^./usr/include/qvrpc/qvrpc_internal_service/' -e '^./usr/lib/' \
  -e '^./usr/share/qvrpc/proto/' -e '^./usr/share/doc/libqvrpc-internal-service-dev/' \
  -e '^./usr/share/lintian/overrides/libqvrpc-internal-service-dev$' "$work/files"; then
  fail "the -dev package holds files outside its directories (above)"
fi
lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"

if ((EUID != 0)); then
  echo "library package: not root, so the package is not installed into this machine"
  exit 0
fi
# Left behind by an earlier run that was killed, or installed by hand: this
# run's own build replaces it, and is removed again at the end.
if dpkg -s libqvrpc-internal-service-dev >/dev/null 2>&1; then
  echo "library package: replacing the libqvrpc-internal-service-dev installed before"
fi
installed_package=1
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
cmake -S "$work/example" -B "$work/system-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || fail "configuring against /usr: $(cat "$work/configure.log")"
cmake --build "$work/system-build" >"$work/build.log" 2>&1 ||
  fail "building against /usr: $(cat "$work/build.log")"
dump_example "CMake, /usr" "$work/system-build/example_host"
echo "library package: prefix, pkg-config and /usr builds pass"
