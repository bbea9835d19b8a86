#pragma once

#include <string>
#include <string_view>

namespace groundwork {

// SOAP traffic is logged only when "LogSoap" is on, and even then without
// credentials: the text of leaf elements whose names speak of passwords,
// tokens, cookies, secrets, tickets or authentication is replaced, and so is
// the query (and fragment) of every URL, whatever its scheme: pre-signed
// storage URLs, the site's authenticated links and launch links carry their
// credentials there.
inline constexpr const char* kSoapLogMask = "***";

std::string maskSecretsForLog(std::string_view xml);

// True for element names of that kind (any case, any prefix).
bool isSecretElementName(std::string_view name);

}  // namespace groundwork
