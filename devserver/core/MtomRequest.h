// An MTOM/XOP request body: a multipart/related body whose root part is the
// SOAP envelope and whose other parts carry raw bytes that the envelope points
// at with xop:Include elements. Both SOAP groups accept exactly the layout
// that the project's callers write with libcurl, so they check it here once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/core/MultipartRelated.h"

namespace devserver {

struct MtomRequest {
    // Views into the body handed to parse(), which must outlive them.
    std::vector<MimePart> parts;
    std::size_t rootIndex = 0;
    // The root part's Content-ID without angle brackets; "" when the request
    // names no start and the first part has no Content-ID.
    std::string startId;

    const MimePart& root() const { return parts[rootIndex]; }
    // The envelope's bytes.
    std::string_view envelope() const { return root().body; }

    // The part that an xop:Include names by Content-ID: never the root, and
    // its bytes raw (binary transfer encoding or none given). Nothing, with
    // the reason, otherwise.
    const MimePart* attachment(const std::string& contentId, std::string* why = nullptr) const;

    // Checks the request's media type (multipart/related with type
    // "application/xop+xml", a valid boundary, start-info "text/xml" when
    // given), splits the body and finds the root: the part the `start`
    // parameter names (with or without angle brackets), else the first part.
    // The root must be application/xop+xml of type "text/xml". Nothing, with
    // the reason, for anything else.
    static std::optional<MtomRequest> parse(const MediaType& contentType, std::string_view body,
                                            std::string* why = nullptr);
};

}  // namespace devserver
