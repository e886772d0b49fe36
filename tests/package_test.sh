#!/usr/bin/env bash
# The installed tree and the Debian package: control fields, file list, an
# executable that runs from an extracted package, a man page that renders
# cleanly, a completion that offers the five subcommands, and lintian.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
subcommands="get_threads get_logging_config get_environment enable_http_request_logging disable_http_request_logging"

cmake --install "$build" --prefix "$work/prefix" --component cli >/dev/null
for f in bin/qvrpc_internal_service_cli share/man/man1/qvrpc_internal_service_cli.1.gz \
  share/bash-completion/completions/qvrpc_internal_service_cli; do
  [[ -f $work/prefix/$f ]] || fail "cmake --install did not install $f"
done

(cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=cli -B "$work/package" >/dev/null)
deb=$(echo "$work"/package/*.deb)
[[ -f $deb ]] || fail "no package was built"
[[ $(basename "$deb") == qvrpc-internal-service-cli_*_amd64.deb ]] || fail "package file $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == qvrpc-internal-service-cli ]] || fail "Package: $(field Package)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
[[ $(field Version) == 0.2.0 ]] || fail "Version: $(field Version)"
[[ -n $(field Maintainer) && -n $(field Section) ]] || fail "Maintainer and Section must be set"
for relation in Depends Pre-Depends Recommends; do
  [[ -z $(field "$relation") ]] || fail "$relation: $(field "$relation") (the executable is static)"
done
[[ $(field Description | head -n 1) == "client for a local host process's diagnostics service" ]] ||
  fail "Description: $(field Description | head -n 1)"
(($(field Description | wc -l) > 3)) || fail "the long description is missing"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<'LIST'
./usr/bin/qvrpc_internal_service_cli
./usr/share/bash-completion/completions/qvrpc_internal_service_cli
./usr/share/doc/qvrpc-internal-service-cli/changelog.gz
./usr/share/doc/qvrpc-internal-service-cli/copyright
./usr/share/lintian/overrides/qvrpc-internal-service-cli
./usr/share/man/man1/qvrpc_internal_service_cli.1.gz
LIST
)
[[ $files == "$expected" ]] || fail "file list differs:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"

dpkg -x "$deb" "$work/root"
exe=$work/root/usr/bin/qvrpc_internal_service_cli
[[ $(file -b "$exe") == *"statically linked"*", stripped"* ]] || fail "$(file -b "$exe")"
set +e
usage=$("$exe" 2>&1 >/dev/null)
status=$?
set -e
((status == 1)) || fail "the extracted executable exited $status"
[[ $usage == *"usage: qvrpc_internal_service_cli get_threads|"* ]] || fail "it printed: $usage"

zcat "$work/root/usr/share/man/man1/qvrpc_internal_service_cli.1.gz" >"$work/packaged.1"
cmp -s "$work/packaged.1" "$source/packaging/qvrpc_internal_service_cli.1" ||
  fail "the packaged man page is not the source's"
warnings=$(groff -ww -z -man "$work/packaged.1" 2>&1)
[[ -z $warnings ]] || fail "the man page renders with warnings: $warnings"

complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _qvrpc_internal_service_cli; printf "%s\n" "${COMPREPLY[@]}"' bash \
    "$work/root/usr/share/bash-completion/completions/qvrpc_internal_service_cli" "$@" | sort
}
[[ $(complete_words qvrpc_internal_service_cli "") == "$(tr ' ' '\n' <<<"$subcommands" | sort)" ]] ||
  fail "completion offers: $(complete_words qvrpc_internal_service_cli "")"
[[ $(complete_words qvrpc_internal_service_cli get_) == \
  "$(printf '%s\n' get_environment get_logging_config get_threads)" ]] ||
  fail "completion of get_ offers: $(complete_words qvrpc_internal_service_cli get_)"
[[ -z $(complete_words qvrpc_internal_service_cli get_threads "") ]] ||
  fail "completion offers a second word"

lintian --fail-on error "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"
echo "package $(basename "$deb"): fields, files, executable, man page, completion and lintian pass"
