#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_

#include <string>

#include "absl/status/statusor.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_redaction.h"

namespace qvrpc {

/// The environment this process started with, as "NAME=value" lines sorted by
/// name, each value shown as `policy` says. It is read from
/// /proc/self/environ, the strings that execve left on the process's stack,
/// and never from `environ`, which another thread's setenv may free while it
/// is read; variables set, changed or removed after the start are not shown.
/// Fails if /proc/self/environ cannot be read.
absl::StatusOr<std::string> EnvironmentListing(const RedactionPolicy& policy);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_ENVIRONMENT_LISTING_H_
