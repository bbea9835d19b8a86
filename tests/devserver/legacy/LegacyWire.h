// Requests as the legacy upload daemon writes them: the envelope of its SOAP
// caller and its MTOM layout, spelled out byte for byte.
#pragma once

#include <string>

namespace legacywire {

inline const std::string kNamespace = "http://tempuri.org/";
inline const std::string kBoundary = "Boundary+0xAbCdEfGbOuNdArY";

// Leaves the Body element open, so this text is only well-formed once kEnvelopeTail follows it.
// The XML declaration has to stay the very first thing in the string.
inline const std::string kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"http://tempuri.org/\">"
    "<soap:Body>";
inline const std::string kEnvelopeTail = "</soap:Body></soap:Envelope>";

// Pastes both arguments in as they are, without escaping. Parameters must therefore already be
// XML, and the method must be a valid element name.
inline std::string envelope(const std::string& method, const std::string& parameters) {
    return kEnvelopeHead + "<" + method + " xmlns=\"http://tempuri.org/\">" + parameters + "</" + method + ">" +
           kEnvelopeTail;
}

// The double quotes belong to the returned value, as SOAP 1.1 writes its SOAPAction header.
inline std::string action(const std::string& method) { return "\"http://tempuri.org/IWCFReceiver/" + method + "\""; }

inline std::string xopInclude(const std::string& contentId) {
    return "<xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:" + contentId + "\"/>";
}

// The buffer element holds a reference instead of the bytes. dataId must equal the one given to
// mtomBody, or the reference points at no part; the defaults agree.
inline std::string uploadChunkEnvelope(const std::string& session, const std::string& file, const std::string& offset,
                                       const std::string& dataId = "http://tempuri.org/1") {
    return envelope("UploadChunk", "<sessionID>" + session + "</sessionID><fileName>" + file + "</fileName><buffer>" +
                                       xopInclude(dataId) + "</buffer><offset>" + offset + "</offset>");
}

// The boundary goes in unquoted, so it must not hold spaces or semicolons. start has to match the
// startId of mtomBody.
inline std::string mtomContentType(const std::string& boundary = kBoundary,
                                   const std::string& start = "http://tempuri.org/0") {
    return "multipart/related;type=\"application/xop+xml\";boundary=" + boundary + ";start=\"" + start +
           "\";start-info=\"text/xml\"";
}

// The CRLF before each delimiter belongs to the framing, so data comes back without it. Content
// IDs get angle brackets here but none in the cid reference.
inline std::string mtomBody(const std::string& envelopeText, const std::string& data,
                            const std::string& boundary = kBoundary,
                            const std::string& startId = "http://tempuri.org/0",
                            const std::string& dataId = "http://tempuri.org/1") {
    return "--" + boundary + "\r\n" +
           "Content-Type: application/xop+xml; charset=UTF-8; type=\"text/xml\"\r\n"
           "Content-ID: <" +
           startId +
           ">\r\n"
           "\r\n" +
           envelopeText +
           "\r\n"
           "--" +
           boundary +
           "\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\n"
           "Content-ID: <" +
           dataId +
           ">\r\n"
           "\r\n" +
           data +
           "\r\n"
           "--" +
           boundary + "--\r\n";
}

}  // namespace legacywire
