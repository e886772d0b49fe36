#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_H_

#include <string>
#include <vector>

namespace qvrpc {

/// The process environment as "NAME=value" lines sorted by name. A variable
/// whose name contains one of `secret_marks` (compared without regard to
/// case) shows `redaction_marker` in place of its value.
std::string EnvironmentListing(const std::vector<std::string>& secret_marks,
                               const std::string& redaction_marker);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_LISTING_H_
