#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (and the packages given
# as arguments), and unpacks mimalloc's Debian source package into
# third_party/mimalloc (Debian ships no static mimalloc).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkgconf file dpkg-dev dwz
  libgrpc++-dev libgrpc-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libabsl-dev libc-ares-dev libre2-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev
  libnghttp2-dev tzdata lintian groff-base python3-grpcio
  libdw-dev libelf-dev libc6-dbg
  iproute2 util-linux procps hyperfine
  mount
  ansible-core ansible-lint openssh-server openssh-client sudo
)
# Packages that a caller needs besides these (the thread-dump benchmark's tools).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The fleet test runs sshd processes of its own and needs only the program:
  # where systemd runs, the service that installing openssh-server enables and
  # starts is stopped and disabled again.
  if [[ " ${missing[*]} " == *" openssh-server "* && -d /run/systemd/system ]]; then
    systemctl disable --now ssh.service >/dev/null 2>&1 || true
  fi
fi

mimalloc_dir="$root/third_party/mimalloc"
if [[ ! -f "$mimalloc_dir/include/mimalloc.h" ]]; then
  # The machine lists binary packages only; fetch the source package through a
  # private apt configuration whose deb-src entries are derived from the
  # machine's own Debian entries, leaving the system's apt state untouched.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work" # apt downloads as the _apt user
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] || continue
    awk -v codename="$codename" '
      function flush() {
        if (keep) printf "%s\n", para
        para = ""; keep = 0; is_deb = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ {
        for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1
        para = para "Types: deb-src\n"; next
      }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == codename) suite_ok = 1 }
      { para = para $0 "\n" }
      /^Suites:/ { if (suite_ok && is_deb) keep = 1; suite_ok = 0 }
      END { flush() }
    ' "$f" >"$work/parts/$(basename "$f")"
  done
  : >"$work/sources.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e "$f" ]] || continue
    awk -v codename="$codename" '
      $1 == "deb" {
        n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
        if ($(n + 1) == codename) { $1 = "deb-src"; print }
      }' "$f" >>"$work/sources.list"
  done
  apt_private=(
    -o "Dir::Etc::SourceList=$work/sources.list"
    -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
  )
  apt-get "${apt_private[@]}" update -qq
  (cd "$work" && apt-get "${apt_private[@]}" source -qq mimalloc >/dev/null)
  src=$(find "$work" -maxdepth 1 -type d -name 'mimalloc-2.*' | head -n 1)
  [[ -n "$src" ]] || { echo "setup: mimalloc 2 source package not found" >&2; exit 1; }
  rm -rf "$mimalloc_dir"
  mkdir -p "$root/third_party"
  mv "$src" "$mimalloc_dir"
fi
