/*
 * Passes hashing and Base64 encoding straight to Groundwork's crypto functions, adding no checks
 * of its own.
 */
#include "recorder/Liftwell/Server/BRVDataAdditions.h"

#include "Groundwork/BRVCrypto.h"

namespace liftwell {

std::string md5Digest(std::string_view data) { return groundwork::md5Digest(data); }

std::string base64String(std::string_view data) { return groundwork::base64EncodedString(data); }

}  // namespace liftwell
