/*
 * Runs the SOAP services inside a real dev server and talks to them over the network, once through
 * the project's own SimpleSoapCaller and once through plain libcurl. Each test gets its own server
 * from the fixture and checks ok() before sending anything. The caller answers asynchronously, so
 * call() runs the event loop until an Outcome has recorded data or an error. The sign-in test then
 * reads the server's request log to see what was recorded.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QFile>
#include <QJsonDocument>

#include "Groundwork/BRVCrypto.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "base/Clock.h"
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "devserver/soap/PasswordCipher.h"
#include "tests/support/EventLoop.h"

using namespace groundwork;

namespace {

// Records the answer to one call: data on success, error on failure, both empty while the call is
// pending. The handlers store copies because the Outcome is returned after the caller that
// delivered them is gone. done() is the condition the event loop waits for.
struct Outcome : ISoapCallback {
    std::optional<SoapDictionary> data;
    std::optional<brv::Error> error;
    void onSoapData(const SoapDictionary& d, ISoapCaller*, const std::any&) override { data = d; }
    void onSoapError(const brv::Error& e, ISoapCaller*, const std::any&) override { error = e; }
    bool done() const { return data || error; }
};

class SoapEndToEndTest : public ::testing::Test {
protected:
    // options() is static, so calling it before the members are constructed touches no unfinished
    // object.
    SoapEndToEndTest() : server_(options()) {}

    static devserver::HarnessOptions options() {
        devserver::HarnessOptions options;
        options.services = {devserver::makeAuthSoapService, devserver::makeRecorderSoapService};
        return options;
    }

    // Makes one call and waits for its answer. The value at each position belongs to the name at
    // the same position. A new caller is built each time, so a cookie set by one call is not sent
    // with the next, which the sign-in test relies on.
    Outcome call(const std::string& method, const std::vector<std::string>& names,
                 const std::vector<SoapParameter>& values) {
        SimpleSoapCaller::Options callerOptions;
        callerOptions.logSoap = false;
        // The caller needs the harness's own CA file to verify the server's certificate.
        callerOptions.caBundlePath = server_.caPath();
        SimpleSoapCaller caller(clock_, callerOptions);
        caller.setURL(server_.baseUrl() + "/Brivaro/services/Recorder.asmx");
        Outcome outcome;
        caller.setCallback(&outcome);
        caller.callSoapMethod(method, "http://tempuri.org", "", names, values, std::any());
        // An EXPECT is needed here because ASSERT macros return without a value and cannot be used
        // in a function that returns one. If the wait fails, the Outcome comes back with both
        // parts empty.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return outcome.done(); }));
        // The outcome is declared after the caller and is destroyed before it. Clearing the
        // callback keeps the caller from holding a pointer to a dead object.
        caller.setCallback(nullptr);
        return outcome;
    }

    devserver::DevServerHarness server_;
    brv::ManualClock clock_;  // the calls' idle time-outs
};

// libcurl hands over the body in chunks that are not null-terminated, hence the append with an
// explicit length. Returning any count other than the bytes received would make libcurl abort the
// transfer.
size_t collect(char* bytes, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(bytes, size * count);
    return size * count;
}

TEST_F(SoapEndToEndTest, TheProjectsCallerSignsInAndGetsFaultsAsHttpErrors) {
    ASSERT_TRUE(server_.ok()) << server_.error();

    // The password as the application prepares it, under the default fixture's key.
    QFile fixture(QString(DEVSERVER_FIXTURE));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    const QJsonObject soap = QJsonDocument::fromJson(fixture.readAll()).object()["soap"].toObject();
    const auto key = devserver::soap::bytesFromHex(soap["passwordKeyHex"].toString().toStdString());
    const auto iv = devserver::soap::bytesFromHex(soap["passwordIvHex"].toString().toStdString());
    ASSERT_TRUE(key && iv);
    // The encrypted bytes are Base64-encoded so that they can travel as XML text.
    const std::string pass = base64EncodedString(*encryptDESWithKey("correct horse battery", *key, *iv));
    const SoapParameter::Dictionary machine = {
        {"Id", "bWFjaGluZQ=="}, {"Name", "host"}, {"IP", "127.0.0.1"}, {"User", "ada"}};

    // By position, "ada" is sent as user, the encrypted text as pass, "1.2.3" as recorderVersion
    // and the nested dictionary as machine.
    const Outcome signIn =
        call("LoginWithPassword", {"user", "pass", "recorderVersion", "machine"}, {"ada", pass, "1.2.3", machine});
    ASSERT_TRUE(signIn.data) << signIn.error->message();
    EXPECT_EQ(*signIn.data->at("response").find("LoginSuccess")->text(), "true");

    // Without the sign-in's cookie the server refuses with a SOAP fault,
    // which the caller reports as an HTTP error 500.
    const Outcome folders = call("GetSessionGroups", {}, {});
    ASSERT_TRUE(folders.error);
    EXPECT_EQ(folders.error->code(), 500);

    const auto lines = server_.requestLog("soap.recorder");
    // The refused call is logged as well, which makes two entries, with the sign-in first.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["notes"].toObject()["soapMethod"].toString().toStdString(), "LoginWithPassword");
    // The encrypted password never reaches the request log.
    for (const auto& line : server_.requestLog())
        EXPECT_FALSE(QJsonDocument(line).toJson().contains(QByteArray::fromStdString(pass)));
}

// Sends a header naming GetSessionGroups with a body that calls GetExternalProviders. call() takes
// a single method name, so the mismatched request is built by hand with libcurl.
TEST_F(SoapEndToEndTest, AWrongSoapActionOverTheWireGetsASoapFault) {
    ASSERT_TRUE(server_.ok()) << server_.error();
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"http://tempuri.org\"><soap:Body>"
        "<GetExternalProviders xmlns=\"http://tempuri.org/\"></GetExternalProviders></soap:Body></soap:Envelope>";
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = server_.baseUrl() + "/Brivaro/services/Recorder.asmx";
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    // The inner quotes are part of the header value. The append returns the list head, which must
    // be kept for setting the option and for freeing the list later.
    headers = curl_slist_append(headers, "SOAPAction: \"http://tempuri.org/GetSessionGroups\"");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, server_.caPath().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Setting this option makes the request a POST. libcurl keeps only the pointer and measures
    // the text up to its terminator, so body has to stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    // An HTTP 500 still returns CURLE_OK because CURLOPT_FAILONERROR is not set, so the status is
    // fetched separately below.
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    // libcurl writes the response code through a pointer to long, so a narrower type would be
    // overwritten past its end. It must be read before the handle is cleaned up.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    EXPECT_EQ(status, 500);
    EXPECT_NE(
        reply.find("<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Server did not recognize the value "
                   "of HTTP Header SOAPAction: http://tempuri.org/GetSessionGroups"),
        std::string::npos)
        << reply;
}

}  // namespace
