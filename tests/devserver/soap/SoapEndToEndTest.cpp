#include <gtest/gtest.h>

#include "DevServerHarness.h"
#include "Services.h"
#include "EventLoop.h"
#include "SimpleSoapCaller.h"


namespace {

struct Outcome : ISoapCallback {
    std::optional<SoapDictionary> data;
    std::optional<brv::Error> error;
    void onSoapData(const SoapDictionary& d, ISoapCaller*, const std::any&) override { data = d; }
    void onSoapError(const brv::Error& e, ISoapCaller*, const std::any&) override { error = e; }
    bool done() const { return data || error; }
};

TEST(SoapEndToEndTest, TheProjectsCallerGetsParsedRepliesAndFaults) {
    devserver::HarnessOptions options;
    options.services = {devserver::makeAuthSoapService, devserver::makeRecorderSoapService};
    devserver::DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();

    SimpleSoapCaller::Options callerOptions;
    callerOptions.logSoap = false;
    callerOptions.caBundlePath = server.caPath();
    SimpleSoapCaller caller(callerOptions);
    caller.setURL(server.baseUrl() + "/Brivaro/services/Recorder.asmx");

    Outcome providers;
    caller.setCallback(&providers);
    caller.callSoapMethod("GetExternalProviders", "http://tempuri.org", "", {}, {}, std::any());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return providers.done(); }));
    ASSERT_TRUE(providers.data) << providers.error->message();
    EXPECT_TRUE(providers.data->at("response").isNull());

    // Not signed in: the server refuses with a SOAP fault, which the caller
    // reports as an HTTP error 500.
    Outcome folders;
    caller.setCallback(&folders);
    caller.callSoapMethod("GetSessionGroups", "http://tempuri.org", "", {}, {}, std::any());
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return folders.done(); }));
    ASSERT_TRUE(folders.error);
    EXPECT_EQ(folders.error->code(), 500);
    caller.setCallback(nullptr);

    const auto lines = server.requestLog("soap.recorder");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["notes"].toObject()["soapMethod"].toString().toStdString(), "GetExternalProviders");
}

}  // namespace
