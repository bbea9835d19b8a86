// Hand-made requests and a small world (fixture, accounts, fake store) for
// the SOAP services' tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Groundwork/SOAP/SoapValue.h"
#include "devserver/Service.h"

namespace soaptest {

// The envelope SimpleSoapCaller writes: declaration, the four namespace
// attributes in its order, no white space between tags.
std::string envelope(const std::string& envelopeXmlns, const std::string& body);
// A recorder-service call as the client sends it: envelope xmlns without the
// trailing "/", operation element with it.
std::string recorderEnvelope(const std::string& method, const std::string& parameters);

devserver::Request soapRequest(const std::string& soapAction, const std::string& body,
                               const std::string& contentType = "text/xml; charset=utf-8");
devserver::Request recorderRequest(const std::string& method, const std::string& parameters,
                                   const std::string& cookie = "");

class CapturingRouter : public devserver::Router {
public:
    void get(const std::string& p, const std::string& n, devserver::Handler h) override { add("GET", p, n, h); }
    void post(const std::string& p, const std::string& n, devserver::Handler h) override { add("POST", p, n, h); }
    void put(const std::string& p, const std::string& n, devserver::Handler h) override { add("PUT", p, n, h); }
    void del(const std::string& p, const std::string& n, devserver::Handler h) override { add("DELETE", p, n, h); }

    struct Route {
        std::string method, pattern, name;
        devserver::Handler handler;
    };
    std::vector<Route> routes;

private:
    void add(const std::string& m, const std::string& p, const std::string& n, devserver::Handler h) {
        routes.push_back({m, p, n, std::move(h)});
    }
};

class NullObjectStore : public devserver::ObjectStore {
public:
    std::string bucket() const override { return "b"; }
    std::string presign(const std::string&, const std::string&, const std::string&,
                        const std::map<std::string, std::string>&, std::chrono::seconds) override {
        return {};
    }
    std::optional<ObjectInfo> objectInfo(const std::string&, std::string*) override { return std::nullopt; }
};

inline constexpr const char* kUserId = "b4c31556-af5d-489b-abd4-965a9ab71862";
inline constexpr const char* kFolderId = "7e52c243-b593-414e-800a-aa086a42194b";
inline constexpr const char* kEmptyFolderId = "8d2f9415-a541-4297-bfc9-de5ad19744b2";
inline constexpr const char* kSessionId = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";
// The DES key and vector of the fixture, as raw bytes.
inline constexpr const char* kPasswordKey = "k3y!S0ap";
inline constexpr const char* kPasswordIv = "iv-8byte";

// One user "ada" with password "correct horse", two folders, one session.
struct World {
    devserver::Fixture fixture;
    devserver::Accounts accounts;
    NullObjectStore store;
    devserver::Deliveries deliveries;
    brv::ManualClock clock;
    devserver::ServiceContext context;
    World();
};

// The password as the client sends it: DES-CBC under the fixture's key, Base64.
std::string encryptedPassword(const std::string& password);

// The reply dictionary the client's parser makes of a reply body.
std::optional<groundwork::SoapDictionary> parsedReply(const devserver::Response& response, const std::string& method);
std::string faultString(const devserver::Response& response);

}  // namespace soaptest
