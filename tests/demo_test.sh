#!/usr/bin/env bash
# The demo runs all five subcommands successfully, and the demo host logs
# requests only while HTTP request logging is on.
set -euo pipefail
source=$1
build=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
output=$(bash "$source/scripts/run_demo.sh" "$build" 2>&1) || fail "the demo failed:"$'\n'"$output"
echo "$output"
for subcommand in get_threads get_environment get_logging_config enable_http_request_logging \
  disable_http_request_logging; do
  grep -q "^\$ qvrpc_internal_service_cli $subcommand\$" <<<"$output" || fail "$subcommand did not run"
done
grep -q '^Thread .* "http-worker-1" ' <<<"$output" || fail "the dump lacks the worker threads"
grep -q 'DEMO_API_TOKEN=<redacted>' <<<"$output" || fail "the secret is not redacted"
host_log=$(sed -n '/^The demo host.s own log/,$p' <<<"$output")
before=$(sed -n '1,/set to LOG_LEVEL_DEBUG/p' <<<"$host_log" | grep -c ' DEBUG ' || true)
during=$(sed -n '/set to LOG_LEVEL_DEBUG/,/set to LOG_LEVEL_WARN/p' <<<"$host_log" | grep -c ' DEBUG ' || true)
after=$(sed -n '/set to LOG_LEVEL_WARN/,$p' <<<"$host_log" | grep -c ' DEBUG ' || true)
((before == 0 && after == 0 && during > 0)) ||
  fail "request log lines before/during/after logging was on: $before/$during/$after"
