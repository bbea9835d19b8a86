/*
 * Builds SOAP calls as plain strings, wraps them in Request objects and turns the responses back
 * into values a test can compare. A recorder call takes its body from recorderEnvelope, which goes
 * through envelope, and its headers from soapRequest; recorderRequest then adds the path and the
 * optional cookie. World holds the users, folders and session behind the services under test, and
 * encryptedPassword encrypts with the same key that World puts into its fixture.
 */
#include "tests/devserver/soap/SoapTestSupport.h"

#include "Groundwork/BRVCrypto.h"
#include "Groundwork/SOAP/SoapXMLAccumulator.h"
#include "xml/XMLDocument.h"

using namespace groundwork;

namespace soaptest {

std::string envelope(const std::string& envelopeXmlns, const std::string& body) {
    // Both arguments go in verbatim, without XML escaping, so a caller must pass a body that is
    // already well-formed markup.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"" +
           envelopeXmlns + "\"><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

std::string recorderEnvelope(const std::string& method, const std::string& parameters) {
    // The operation element declares its own default namespace, so it and the unprefixed elements
    // in parameters belong to the address with the slash, not to the one on the envelope.
    return envelope("http://tempuri.org",
                    "<" + method + " xmlns=\"http://tempuri.org/\">" + parameters + "</" + method + ">");
}

devserver::Request soapRequest(const std::string& soapAction, const std::string& body, const std::string& contentType) {
    devserver::Request request;
    request.method = "POST";
    request.body = body;
    request.set_header("Content-Type", contentType);
    request.set_header("SOAPAction", soapAction);
    return request;
}

devserver::Request recorderRequest(const std::string& method, const std::string& parameters,
                                   const std::string& cookie) {
    auto request = soapRequest("\"http://tempuri.org/" + method + "\"", recorderEnvelope(method, parameters));
    request.path = "/Brivaro/services/Recorder.asmx";
    if (!cookie.empty()) request.set_header("Cookie", cookie);
    return request;
}

// The user is spelled out for accounts as well because the initializers run before the body fills
// fixture.users; a change to the user has to be made in both places.
World::World()
    : accounts({{kUserId, "ada", "correct horse", "Ada"}}), context{fixture, accounts,
                                                                    store,   "https://127.0.0.1:8443",
                                                                    "",      &deliveries,
                                                                    clock} {
    fixture.users = {{kUserId, "ada", "correct horse", "Ada"}};
    fixture.folders = {{kFolderId, "Physics 101", ""}, {kEmptyFolderId, "Staff Meetings", ""}};
    fixture.sessions = {{kSessionId, "Week 1: Motion", kFolderId}};
    // These must stay in step with kPasswordKey and kPasswordIv, which encryptedPassword uses.
    fixture.raw = QJsonObject{
        {"soap", QJsonObject{{"passwordKeyHex", "6b33792153306170"}, {"passwordIvHex", "69762d3862797465"}}}};
}

std::string encryptedPassword(const std::string& password) {
    return base64EncodedString(*encryptDESWithKey(password, kPasswordKey, kPasswordIv));
}

std::optional<SoapDictionary> parsedReply(const devserver::Response& response, const std::string& method) {
    return SoapXMLAccumulator::replyDictionaryFromXML(response.body, method);
}

std::string faultString(const devserver::Response& response) {
    auto document = brv::xml::XMLDocument::parse(response.body);
    if (!document) return "<not XML>";
    // faultstring has no prefix because SOAP 1.1 leaves the children of Fault in no namespace.
    auto nodes = document->rootElement().nodesForXPath("/soap:Envelope/soap:Body/soap:Fault/faultstring",
                                                       {{"soap", "http://schemas.xmlsoap.org/soap/envelope/"}});
    // No match and several matches give the same marker, so a comparison fails with readable text.
    if (!nodes || nodes->size() != 1) return "<no fault>";
    return (*nodes)[0].stringValue();
}

}  // namespace soaptest
