#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the release build with
# the static executable, then the black-box and unit suites again against a
# dynamically linked build under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure --parallel "$(nproc)")

# gRPC's C++ API hands any status number from the wire over as a
# grpc::StatusCode, also numbers outside that enum (which the program prints
# as "Code(N)"), so the enum-range check is left out.
sanitizers="-fsanitize=address,undefined -fno-sanitize=enum -fno-sanitize-recover=all"
sanitizers+=" -fno-omit-frame-pointer"
cmake -S "$root" -B "$root/build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVRPC_STATIC=OFF "-DCMAKE_C_FLAGS=$sanitizers" "-DCMAKE_CXX_FLAGS=$sanitizers" >/dev/null
cmake --build "$root/build-sanitize"
# Any report makes the process exit with these codes, which no test expects.
export ASAN_OPTIONS=exitcode=99:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:exitcode=98
(cd "$root/build-sanitize" && ctest --output-on-failure --parallel "$(nproc)" -LE slow)
