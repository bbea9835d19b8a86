#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapParameter.h"

namespace groundwork {

// MTOM/XOP: a call with a byte buffer among its values goes out as a
// multipart/related body whose root part is the envelope (with an XOP include
// element in place of the buffer) and whose second part is the raw bytes.
class MTOMHelpers {
public:
    // The placeholder namespace of the server's services, from which both
    // content ids are made; the service clients pass the same text as their namespace.
    static constexpr const char* kPlaceholderNamespace = "http://tempuri.org";
    static std::string startID();   // root part
    static std::string bufferID();  // attachment

    // The values with the last byte buffer replaced by its XOP include element;
    // nothing when no value is a byte buffer.
    static std::optional<std::vector<SoapParameter>> MTOMParametersWithIDForBuffer(
        const std::string& bufferId, const std::vector<SoapParameter>& parameters, SoapData* buffer,
        std::size_t* bufferIndex);

    // The multipart body laid out by libcurl's form interface; sets *boundary
    // to the boundary libcurl chose.
    static std::string MTOMBodyFromEnvelope(const std::string& envelope, const SoapData& buffer,
                                            const std::string& startID, const std::string& bufferId,
                                            std::string* boundary);

    static std::string MTOMContentTypeWithBoundary(const std::string& boundary, const std::string& startID);

    // The boundary parameter of a content type, without quotes; nothing when
    // there is none.
    static std::optional<std::string> MTOMBoundaryFromContentType(const std::optional<std::string>& contentType);

    // The XML of a one-part multipart reply: from after the first blank line
    // to before the closing "\r\n--<boundary>--". Nothing when the reply has
    // no blank line or is too short to hold that trailer.
    static std::optional<std::string> XMLFromMultipartReply(const std::string& reply, const std::string& boundary);
};

}  // namespace groundwork
