#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_COMMAND_LINE_SECRETS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_COMMAND_LINE_SECRETS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {

/// Hides the passwords that a value holding command lines gives as options.
/// The value is split into words as the shell does (single and double
/// quotes, backslashes; a quoted word holding spaces is read again as a
/// command line of its own) and into commands at `;`, `|`, `&`, parentheses
/// and line ends. In a command whose program is one of the common tools,
/// the word after its password options is hidden ("sshpass -p pw",
/// "redis-cli -a pw", "keytool -storepass pw"), and so is a password glued to
/// its option ("mysql -ppw") and the password part of "user:password" after
/// "curl -u". In any command, the value of a long option whose name the name
/// rule finds secret ("--password pw", "--api-key=k", with the host's
/// `marks`) is hidden, unless it is a harmless setting such as a path.
void FindCommandLineSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_COMMAND_LINE_SECRETS_H_
