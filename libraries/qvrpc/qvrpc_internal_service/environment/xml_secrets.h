#ifndef QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_XML_SECRETS_H_
#define QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_XML_SECRETS_H_

#include <string_view>

#include "qvrpc/qvrpc_internal_service/environment/secret_spans.h"
#include "qvrpc/qvrpc_internal_service/environment/secret_words.h"

namespace qvrpc {

/// Hides the text of each XML element whose name the name rule finds secret
/// (with the host's `marks`; a namespace prefix aside), "<password>pw</password>"
/// and "<db:Password><![CDATA[pw]]></db:Password>", unless it is a harmless
/// setting such as a path. An element with elements inside is left to them.
/// Secret attributes ("password=\"pw\"") and the key/value pair of .NET
/// settings ("<add key=\"DbPassword\" value=\"pw\"/>") are fields, found with
/// the others.
void FindXmlSecrets(std::string_view value, const SecretMarks& marks, SecretSpans& spans);

}  // namespace qvrpc

#endif  // QVRPC_QVRPC_INTERNAL_SERVICE_ENVIRONMENT_XML_SECRETS_H_
