/*
 * Builds and takes apart the multipart messages that carry a byte buffer beside a SOAP envelope.
 * For a request, the buffer is first taken out of the parameter list and an include element with
 * its content id put in its place; the envelope written from that list and the raw bytes then go
 * through libcurl's form interface. The boundary libcurl picks comes back with the body and has to
 * go into the request's content type. For a reply, the boundary is read from its content type and
 * its length is used to cut the XML out of the body. The functions share no state, so the caller
 * must pass the same ids and boundary from step to step.
 */
#include "Groundwork/SOAP/MTOMHelpers.h"

#include <curl/curl.h>
#include <regex.h>

namespace groundwork {

namespace {

const char* const kXopNamespace = "http://www.w3.org/2004/08/xop/include";

// The capture runs from the equals sign to the next semicolon or the end of the text, and keeps
// quotes if there are any. Both libcurl's own header line and a server's content type are read
// this way.
std::optional<std::string> firstBoundaryGroup(const std::string& text) {
    regex_t expression;
    if (regcomp(&expression, "boundary=([^;]*);?", REG_EXTENDED) != 0) return std::nullopt;
    regmatch_t groups[2];
    std::optional<std::string> result;
    if (regexec(&expression, text.c_str(), 2, groups, 0) == 0 && groups[1].rm_so >= 0)
        result = text.substr(groups[1].rm_so, groups[1].rm_eo - groups[1].rm_so);
    regfree(&expression);
    return result;
}

// curl_formget goes on only while its callback returns the length it was given, so both callbacks
// return it unchanged.
size_t addLength(void* total, const char*, size_t length) {
    *static_cast<size_t*>(total) += length;
    return length;
}

size_t appendBytes(void* out, const char* bytes, size_t length) {
    static_cast<std::string*>(out)->append(bytes, length);
    return length;
}

}  // namespace

std::string MTOMHelpers::startID() { return std::string(kPlaceholderNamespace) + "/0"; }
std::string MTOMHelpers::bufferID() { return std::string(kPlaceholderNamespace) + "/1"; }

std::optional<std::vector<SoapParameter>> MTOMHelpers::MTOMParametersWithIDForBuffer(
    const std::string& bufferId, const std::vector<SoapParameter>& parameters, SoapData* buffer,
    std::size_t* bufferIndex) {
    std::optional<std::size_t> found;
    // No break on a match, so with several buffers the last one wins. Only top-level values are
    // looked at, not those inside arrays or dictionaries.
    for (std::size_t i = 0; i < parameters.size(); ++i)
        if (parameters[i].data()) found = i;
    if (!found) return std::nullopt;

    // Both outputs are optional and are written only when a buffer was found; otherwise they keep
    // what the caller had in them.
    if (buffer) *buffer = *parameters[*found].data();
    if (bufferIndex) *bufferIndex = *found;
    std::vector<SoapParameter> replaced = parameters;
    // This value is markup held as text. Its index must reach createSOAPBodyFromMethod, which
    // would otherwise escape it like any other string.
    replaced[*found] = std::string("<xop:Include xmlns:xop=\"") + kXopNamespace + "\" href=\"cid:" + bufferId + "\"/>";
    return replaced;
}

// The form interface is the one the wire layout was designed with; its mime
// successor lays parts out differently.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string MTOMHelpers::MTOMBodyFromEnvelope(const std::string& envelope, const SoapData& buffer,
                                              const std::string& startID, const std::string& bufferId,
                                              std::string* boundary) {
    curl_global_init(CURL_GLOBAL_ALL);

    curl_httppost* form = nullptr;
    curl_httppost* last = nullptr;

    curl_slist* rootHeaders = nullptr;
    rootHeaders = curl_slist_append(rootHeaders, "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"");
    rootHeaders = curl_slist_append(rootHeaders, ("Content-ID: <" + startID + ">").c_str());
    // The envelope is copied into the form with an explicit length. The header lists are not
    // copied, so they must live until the form has been serialized and freed.
    curl_formadd(&form, &last, CURLFORM_COPYNAME, "foo", CURLFORM_COPYCONTENTS, envelope.data(), CURLFORM_CONTENTLEN,
                 static_cast<curl_off_t>(envelope.size()), CURLFORM_CONTENTHEADER, rootHeaders, CURLFORM_END);

    curl_slist* bufferHeaders = nullptr;
    bufferHeaders = curl_slist_append(bufferHeaders, "Content-Transfer-Encoding: binary");
    bufferHeaders = curl_slist_append(bufferHeaders, ("Content-ID: <" + bufferId + ">").c_str());
    // CURLFORM_BUFFERPTR keeps only the pointer: the buffer's bytes must stay in place until the
    // second curl_formget is done.
    curl_formadd(&form, &last, CURLFORM_COPYNAME, "project", CURLFORM_BUFFER, "buffer", CURLFORM_BUFFERPTR,
                 buffer.bytes.data(), CURLFORM_BUFFERLENGTH, static_cast<long>(buffer.bytes.size()),
                 CURLFORM_CONTENTHEADER, bufferHeaders, CURLFORM_END);

    // Once to size the buffer, once to fill it.
    size_t total = 0;
    curl_formget(form, &total, addLength);
    std::string serialized;
    serialized.reserve(total);
    curl_formget(form, &serialized, appendBytes);

    curl_formfree(form);
    curl_slist_free_all(rootHeaders);
    curl_slist_free_all(bufferHeaders);

    // The output starts with libcurl's own content-type line naming the boundary.
    const std::string firstLine = serialized.substr(0, serialized.find('\r'));
    if (boundary) *boundary = firstBoundaryGroup(firstLine).value_or("");
    // The first line is dropped through its line feed, because the content type travels as a
    // request header instead. What is left is the body to send.
    const auto lineFeed = serialized.find('\n');
    return lineFeed == std::string::npos ? std::string() : serialized.substr(lineFeed + 1);
}
#pragma GCC diagnostic pop

std::string MTOMHelpers::MTOMContentTypeWithBoundary(const std::string& boundary, const std::string& startID) {
    return "multipart/related;type=\"application/xop+xml\";boundary=\"" + boundary + "\";start=\"" + startID +
           "\";start-info=\"text/xml\"";
}

std::optional<std::string> MTOMHelpers::MTOMBoundaryFromContentType(const std::optional<std::string>& contentType) {
    if (!contentType) return std::nullopt;
    // A captured "abc" in quotes becomes plain abc. A value of nothing but quotes gives an empty
    // string, which still counts as a boundary, unlike the missing parameter.
    std::optional<std::string> group = firstBoundaryGroup(*contentType);
    if (!group) return std::nullopt;
    std::string& text = *group;
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of('"') - first + 1);
}

std::optional<std::string> MTOMHelpers::XMLFromMultipartReply(const std::string& reply, const std::string& boundary) {
    const auto blankLine = reply.find("\r\n\r\n");
    if (blankLine == std::string::npos) return std::nullopt;
    const std::size_t start = blankLine + 4;
    const std::size_t trailer = boundary.size() + 6;  // "\r\n--" boundary "--"
    // The first test keeps the unsigned subtraction in the second from wrapping. With the boundary
    // abc the trailer is 3 + 6 = 9 bytes, so a 100-byte reply whose XML starts at 40 yields the 51
    // bytes from 40 up to 91. The trailer is measured, not searched for, so the reply must end
    // right after the closing dashes.
    if (reply.size() < trailer || reply.size() - trailer < start) return std::nullopt;
    return reply.substr(start, reply.size() - trailer - start);
}

}  // namespace groundwork
