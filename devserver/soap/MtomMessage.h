// The server side of an MTOM/XOP request: a multipart/related body whose root
// part is the SOAP envelope and whose other parts carry raw bytes that the
// envelope points at with xop:Include elements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devserver::soap {

struct MimePart {
    // Header names in lower case; values trimmed.
    std::map<std::string, std::string> headers;
    std::string content;

    // The Content-ID without its angle brackets; "" when the part has none.
    std::string contentId() const;
};

struct MtomMessage {
    std::string startId;  // the root part's Content-ID, without angle brackets
    std::vector<MimePart> parts;

    // Checks the request's Content-Type (multipart/related with
    // type="application/xop+xml", a boundary and a start id) and splits the
    // body. Every read is bounds-checked; nothing, with the reason, for a body
    // that is not a well-formed multipart body of that boundary.
    static std::optional<MtomMessage> parse(const std::string& contentType, const std::string& body,
                                            std::string* reason);

    const MimePart* partWithId(const std::string& contentId) const;
    const MimePart* root() const { return partWithId(startId); }
};

// The parameters of a header value such as
// `multipart/related;type="application/xop+xml";boundary="b"`, names in lower
// case, quotes removed. The media type itself goes under "".
std::map<std::string, std::string> headerParameters(const std::string& value);

}  // namespace devserver::soap
