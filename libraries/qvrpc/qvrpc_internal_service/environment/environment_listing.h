#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "qvrpc/qvrpc_internal_service/answer_limit.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_redaction.h"

namespace qvrpc {

/// What a listing shows at most.
struct ListingLimits {
  /// Of each name and each value, as listed (after redaction and escaping):
  /// a longer one shows its first characters that fit, then "… (N bytes, M
  /// not shown)", N what it takes whole and M what of it is not shown.
  /// 4 KiB shows the whole of nearly every setting (paths, flags, URLs) and
  /// lets a thousand variables past that size fit in one answer.
  size_t shown_bytes = 4096;
  /// Of the whole listing. Past it, variables are named, each with
  /// "=… (N bytes, N not shown)" in place of its value, and a last line
  /// says how many and why; those that cannot even be named are left out
  /// from the end of the sorted list, and counted there too.
  size_t listing_bytes = kAnswerTextBytes;
};

/// The environment this process started with, as "NAME=value" lines sorted by
/// name, each value shown as `policy` says, within `limits`. It is read from
/// /proc/self/environ, the strings that execve left on the process's stack,
/// and never from `environ`, which another thread's setenv may free while it
/// is read; variables set, changed or removed after the start are not shown.
/// Fails if /proc/self/environ cannot be read.
absl::StatusOr<std::string> EnvironmentListing(const RedactionPolicy& policy,
                                               const ListingLimits& limits = {});

/// The listing of `start_environment`, NUL-ended "NAME=value" entries as
/// /proc/self/environ holds them. Redaction is decided on each whole value
/// before any cut, so a cut never shows what the whole would have hidden.
std::string ListEnvironment(std::string_view start_environment, const RedactionPolicy& policy,
                            const ListingLimits& limits = {});

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_
