#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {

/// Whether `value`, found under a secret name, is a setting rather than the
/// secret: a boolean ("true", "off"), a small number ("4096") or a duration
/// ("30s", "1h30m", "PT15M"), a version ("2.38-2+b1"), a path to a file
/// ("/run/secrets/db_password", "~/.aws/credentials"), a URL without user
/// information, an AWS resource name ("arn:aws:kms:..."), or a placeholder
/// (IsPlaceholder). Under
/// a password's name (`password`), numbers and durations are not: a PIN or a
/// password of digits stays hidden. A path is judged by its shape only,
/// never by looking at the file system: absolute or starting "~/", "./" or
/// "../", made of file-name characters, with at least two parts or a file
/// name extension, and no part that looks random.
bool IsHarmlessSetting(std::string_view value, bool password);

/// Whether `value` is a place, a schedule or a plain setting rather than a
/// secret: a harmless setting (numbers and durations too), a cron line
/// ("0 3 * * 0"), or a name of letters, digits and "-_.:/@" none of whose
/// parts looks random (a host, a host and port, a resource name such as
/// "projects/p/secrets/db/versions/3", a word such as "tcp").
bool IsPlaceValue(std::string_view value);

/// Whether `value` is no secret under a name judged `judgement`: a harmless
/// setting, or a place under a name that says it is one.
bool IsHarmlessUnder(const NameJudgement& judgement, std::string_view value);

/// Whether `value` stands for a secret that a template or a shell fills in
/// later: "{token}", "{{ .Values.token }}", "${DB_PASSWORD}",
/// "$DB_PASSWORD", "%(password)s", "<token>", "%s".
bool IsPlaceholder(std::string_view value);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_HARMLESS_VALUES_H_
