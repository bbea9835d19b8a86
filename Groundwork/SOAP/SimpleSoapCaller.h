#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/ISoapCallback.h"
#include "Groundwork/SOAP/ISoapCaller.h"
#include "Groundwork/SOAP/ISpinnerController.h"
#include "Groundwork/SOAP/SoapParameter.h"
#include "http/HttpClient.h"

class QObject;

namespace brv {
class Clock;
}

namespace brv::http {
class CookieJar;
}

namespace groundwork {

// The asynchronous SOAP 1.1 client for one endpoint. Each call ends with at
// most one callback, delivered on the thread that started the call; that
// thread must run a Qt event loop until then. Not shared between threads.
class SimpleSoapCaller : public ISoapCaller {
public:
    struct Options {
        // Traffic logging; read from the user default "LogSoap" when not given.
        std::optional<bool> logSoap;
        // CA bundle trusted for this caller's requests instead of the process default.
        std::optional<std::string> caBundlePath;
    };

    static constexpr const char* kErrorDomain = "Brivaro";
    static constexpr long kParseFailureCode = 87;
    static constexpr const char* kResponseBodyKey = "responsebodykey";
    static constexpr double kRequestTimeoutSeconds = 60.0;

    // Each request's idle time-out is measured on `clock`, which outlives the caller.
    explicit SimpleSoapCaller(brv::Clock& clock, Options options = {});
    ~SimpleSoapCaller() override;
    SimpleSoapCaller(const SimpleSoapCaller&) = delete;
    SimpleSoapCaller& operator=(const SimpleSoapCaller&) = delete;

    void callSoapMethod(const std::string& method, const std::string& namespace_, const std::string& namespaceExtension,
                        const std::vector<std::string>& parameterNames, const std::vector<SoapParameter>& parameters,
                        std::any state) override;
    void setURL(const std::string& url) override;
    ISoapCallback* callback() const override { return callback_; }
    void setCallback(ISoapCallback* callback) override;

    // Set by the sign-in flow after the user chose to continue past a
    // certificate warning. It never turns verification off: it trusts the one
    // certificate the failed call reported, for that host, for this caller's life.
    bool ignoreCertificateErrors() const { return ignoreCertificateErrors_; }
    void setIgnoreCertificateErrors(bool ignore);

    // Cookies sent with each request and kept from each reply. Without a jar
    // the caller sends no Cookie field and keeps nothing.
    const std::shared_ptr<brv::http::CookieJar>& cookieJar() const { return cookieJar_; }
    void setCookieJar(std::shared_ptr<brv::http::CookieJar> jar) { cookieJar_ = std::move(jar); }

    ISpinnerController* spinnerController() const { return spinnerController_.get(); }
    void setSpinnerController(std::unique_ptr<ISpinnerController> controller);

    bool logSoap() const { return logSoap_; }

    // The pieces of a request, public so that their exact bytes can be checked.
    static std::string trimSlash(const std::string& text);
    static std::string combineNamespace(const std::string& namespace_, const std::string& extension,
                                        const std::string& soapAction);
    static std::string escapeObject(const SoapParameter& value);
    static std::string escapeCharacters(const std::string& text);
    static std::string escapeNumber(const SoapNumber& number);
    static std::string escapeDictionary(const SoapParameter::Dictionary& dictionary);
    static std::string escapeArray(const SoapParameter::Array& array);
    static std::string createSOAPBodyFromMethod(const std::string& method, const std::string& namespace_,
                                                const std::string& namespaceExtension,
                                                const std::vector<std::string>& parameterNames,
                                                const std::vector<SoapParameter>& parameters,
                                                std::optional<std::size_t> bufferIndex);
    static std::string userAgent();

private:
    struct PinnedCertificate {
        std::string host;
        std::string sha256;
    };

    void didReceiveResult(brv::http::Result result);
    void connectionDidFinishLoading();
    void connectionDidFail(const brv::Error& error);
    void cancelRequest();
    void stopSpinner();
    QObject* deliveryContext();

    brv::Clock& clock_;
    std::any state_;
    std::string urlToCall_;
    std::string responseData_;
    int responseCode_ = 0;
    std::string method_;
    bool spinning_ = false;
    std::shared_ptr<brv::http::Transfer> conn_;
    std::unique_ptr<ISpinnerController> spinnerController_;
    ISoapCallback* callback_ = nullptr;
    std::optional<std::string> responseBoundary_;
    bool logSoap_ = false;
    std::optional<std::string> headerErrorCode_;
    bool ignoreCertificateErrors_ = false;

    std::shared_ptr<brv::http::CookieJar> cookieJar_;
    std::optional<std::string> caBundlePath_;
    std::optional<PinnedCertificate> lastRejectedCertificate_;
    std::optional<PinnedCertificate> pinnedCertificate_;
    // Lives on the thread of the latest call; replies are delivered to it.
    QObject* deliveryContext_ = nullptr;
};

}  // namespace groundwork
