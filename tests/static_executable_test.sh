#!/usr/bin/env bash
# The executable is one static x86-64 ELF whose malloc family is mimalloc's.
set -euo pipefail
exe=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

description=$(file -b "$exe")
[[ $description == *"ELF 64-bit"*"x86-64"* ]] || fail "not an x86-64 ELF: $description"
[[ $description == *"statically linked"* ]] || fail "not statically linked: $description"
ldd_output=$(ldd "$exe" 2>&1 || true)
[[ $ldd_output == *"not a dynamic executable"* ]] || fail "ldd sees a dynamic executable: $ldd_output"

symbols=$(nm "$exe")
address_of() { awk -v s="$1" '$3 == s && $2 ~ /[TtWi]/ { print $1 }' <<<"$symbols" | head -n 1; }
mi_malloc=$(address_of mi_malloc)
[[ -n $mi_malloc ]] || fail "mimalloc is not linked in"
for symbol in malloc calloc realloc free __libc_malloc __libc_free; do
  mi_name=mi_${symbol#__libc_}
  [[ $(address_of "$symbol") == "$(address_of "$mi_name")" ]] ||
    fail "$symbol is not mimalloc's $mi_name"
done
if grep -qw _int_malloc <<<"$symbols"; then fail "glibc's allocator is still linked in"; fi
echo "static executable: $description; malloc, calloc, realloc and free are mimalloc's"
