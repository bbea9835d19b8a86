/*
 * Turns a multipart body into a request with a known root part, and looks up the other parts by
 * Content-ID. parse checks the outer media type before it splits the body, then picks the root and
 * checks that part's own type. The result holds views into the caller's body rather than copies,
 * and attachment relies on the root index that parse stored.
 */
#include "devserver/core/MtomRequest.h"

#include <algorithm>
#include <cctype>

namespace devserver {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::nullopt_t refuse(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return std::nullopt;
}

bool parameterIs(const MediaType& type, const std::string& name, const std::string& lowerCaseValue) {
    const std::string* value = type.parameter(name);
    return value && lower(*value) == lowerCaseValue;
}

}  // namespace

std::optional<MtomRequest> MtomRequest::parse(const MediaType& contentType, std::string_view body, std::string* why) {
    if (contentType.type != "multipart/related") return refuse(why, "not multipart/related");
    if (!parameterIs(contentType, "type", "application/xop+xml"))
        return refuse(why, "multipart request without type \"application/xop+xml\"");
    const std::string* boundary = contentType.parameter("boundary");
    if (!boundary) return refuse(why, "multipart request without a boundary");
    // parameterIs is false for an absent parameter as well, so presence is tested first to keep
    // start-info optional.
    if (contentType.parameter("start-info") && !parameterIs(contentType, "start-info", "text/xml"))
        return refuse(why, "start-info is not text/xml");

    std::string reason;
    std::optional<std::vector<MimePart>> parts = MultipartRelated::parseParts(body, *boundary, &reason);
    if (!parts) return refuse(why, "multipart body: " + reason);

    MtomRequest request;
    request.parts = std::move(*parts);
    // parseParts refuses a body without parts, so front() has an element to return.
    const MimePart* root = &request.parts.front();
    if (const std::string* start = contentType.parameter("start")) {
        root = findPartByContentId(request.parts, *start);
        if (!root) return refuse(why, "no part has the start Content-ID");
    }
    // Kept as an index because a pointer into parts would still refer to the old vector after the
    // request is copied.
    request.rootIndex = static_cast<std::size_t>(root - request.parts.data());
    request.startId = root->contentId().value_or("");

    const std::string* rootContentType = root->header("content-type");
    // A missing header is parsed as "", which has no slash and so yields no type: the root must
    // state its Content-Type.
    const std::optional<MediaType> rootType = parseMediaType(rootContentType ? *rootContentType : "");
    if (!rootType || rootType->type != "application/xop+xml" || !parameterIs(*rootType, "type", "text/xml"))
        return refuse(why, "root part is not application/xop+xml of type text/xml");
    return request;
}

const MimePart* MtomRequest::attachment(const std::string& contentId, std::string* why) const {
    const MimePart* part = findPartByContentId(parts, contentId);
    // Both pointers refer to elements of the same vector, so equal addresses mean the same part.
    if (!part || part == &root()) {
        refuse(why, "no attachment part has the Content-ID " + contentId);
        return nullptr;
    }
    // Bytes in another transfer encoding would be taken as they stand and
    // stored wrong.
    const std::string* encoding = part->header("content-transfer-encoding");
    if (encoding && lower(*encoding) != "binary") {
        refuse(why, "attachment not in binary transfer encoding");
        return nullptr;
    }
    return part;
}

}  // namespace devserver
