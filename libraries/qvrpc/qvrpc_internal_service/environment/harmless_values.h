#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_

#include <string_view>

namespace qvrpc {

/// Whether `value`, found under a secret name, is a setting rather than the
/// secret: a boolean ("true", "off"), a small number ("4096") or a duration
/// ("30s", "1h30m", "PT15M"), a version ("2.38-2+b1"), a path to a file
/// ("/run/secrets/db_password", "~/.aws/credentials"), a URL without user
/// information, or an AWS resource name ("arn:aws:kms:..."). Under
/// a password's name (`password`), numbers and durations are not: a PIN or a
/// password of digits stays hidden. A path is judged by its shape only,
/// never by looking at the file system: absolute or starting "~/", "./" or
/// "../", made of file-name characters, with at least two parts or a file
/// name extension, and no part that looks random.
bool IsHarmlessSetting(std::string_view value, bool password);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_
