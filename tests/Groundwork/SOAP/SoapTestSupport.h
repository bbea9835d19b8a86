#pragma once

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Groundwork/SOAP/ISoapCallback.h"
#include "Groundwork/SOAP/SimpleSoapCaller.h"
#include "base/Clock.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/support/TlsServerFixture.h"

// Readable values in test failures; beside the type, where the printer looks.
namespace groundwork {
inline void PrintTo(const SoapValue& value, std::ostream* out) { *out << value.description(); }
}  // namespace groundwork

// Collects the outcomes a caller delivers, with the thread each came on.
class RecordingCallback : public groundwork::ISoapCallback {
public:
    struct Outcome {
        std::optional<groundwork::SoapDictionary> data;
        std::optional<brv::Error> error;
        std::any state;
    };

    void onSoapData(const groundwork::SoapDictionary& data, groundwork::ISoapCaller*, const std::any& state) override {
        std::lock_guard g(mutex);
        outcomes.push_back({data, std::nullopt, state});
    }
    void onSoapError(const brv::Error& error, groundwork::ISoapCaller*, const std::any& state) override {
        std::lock_guard g(mutex);
        outcomes.push_back({std::nullopt, error, state});
    }
    std::size_t count() {
        std::lock_guard g(mutex);
        return outcomes.size();
    }

    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

using brv::test::LogCapture;

// SOAP callers that trust the loopback test server.
class SoapServerTest : public brv::test::TlsServerFixture {
protected:
    groundwork::SimpleSoapCaller::Options trustingOptions(bool logSoap = false) const {
        groundwork::SimpleSoapCaller::Options options;
        options.logSoap = logSoap;
        options.caBundlePath = authority_->certificatePath();
        return options;
    }

    std::unique_ptr<groundwork::SimpleSoapCaller> trustingCaller(bool logSoap = false) {
        auto caller = std::make_unique<groundwork::SimpleSoapCaller>(transferClock_, trustingOptions(logSoap));
        caller->setURL(server_->url("/Brivaro/Services/Recorder.svc"));
        return caller;
    }

    static brv::test::ScriptedReply xmlReply(const std::string& body, int status = 200) {
        brv::test::ScriptedReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
    }

    // A SOAP reply envelope around `inner`.
    static std::string envelope(const std::string& inner) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
               "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
               inner + "</soap:Body></soap:Envelope>";
    }

    // Never moved: no request of a test ends by its idle time-out, so a
    // test that moves a clock of its own sees only that clock's effects.
    brv::ManualClock transferClock_;
};
