#pragma once

// The fixed values the application's server services share: the service
// namespaces, the data-contract namespace of DataXML, the endpoint forms and
// the password cipher of the password sign-in.

#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"

namespace brivaro {

// The namespace the server's recorder service declares, without a trailing
// slash; the auth service uses it with one.
inline constexpr const char* kRecorderServiceNamespace = "http://tempuri.org";
inline constexpr const char* kAuthServiceNamespace = "http://tempuri.org/";
inline constexpr const char* kAuthServiceNamespaceExtension = "IAuth";
// The namespace of the server's service data contracts, in which DataXML is written.
inline constexpr const char* kDataContractNamespace = "http://schemas.datacontract.org/2004/07/Brivaro.Server.Services";

// The application's error domain and the code of a call refused before it was
// sent because an identifier is not a GUID.
inline constexpr const char* kBrivaroErrorDomain = "Brivaro";
inline constexpr long kInvalidIdentifierCode = 90;

// "https://<server>/Brivaro/services/Recorder.asmx" and the auth service's address.
std::string recorderServiceUrl(const std::string& server);
std::string authServiceUrl(const std::string& server);

// True for the 8-4-4-4-12 hexadecimal form, in either case, without braces.
bool isGuid(std::string_view text);
brv::Error invalidIdentifierError(const std::string& what);

// Registers the defaults of the settings above in the standard user defaults.
void registerServiceDefaults();

// The password as the password sign-in sends it: DES-CBC with PKCS#7 padding
// under the cipher of the settings, in Base64. Nothing when the settings do
// not hold an 8-byte key and vector.
std::optional<std::string> encryptedPasswordForSignIn(const std::string& password);

}  // namespace brivaro
