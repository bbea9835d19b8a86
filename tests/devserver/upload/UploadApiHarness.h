// A hand-made server around the upload API: a router that keeps the handlers,
// a store that records what it was asked to sign and holds made-up objects,
// two users with tokens, and a clock that stands still.
#pragma once

#include "devserver/Service.h"
#include "devserver/upload/UploadApiService.h"

#include "base/Clock.h"

#include <QJsonObject>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace devserver::upload::test {

class FakeRouter : public Router {
public:
    struct Route {
        std::string method;
        std::string pattern;
        std::string routeName;
        Handler handler;
    };
    void get(const std::string& p, const std::string& n, Handler h) override { add("GET", p, n, h); }
    void post(const std::string& p, const std::string& n, Handler h) override { add("POST", p, n, h); }
    void put(const std::string& p, const std::string& n, Handler h) override { add("PUT", p, n, h); }
    void del(const std::string& p, const std::string& n, Handler h) override { add("DELETE", p, n, h); }

    // The route for the method and path, as the server would choose it.
    const Route* find(const std::string& method, const std::string& path) const;

private:
    void add(const std::string& method, const std::string& pattern, const std::string& name, Handler handler) {
        routes_.push_back({method, pattern, name, std::move(handler)});
    }
    std::vector<Route> routes_;
};

class FakeStore : public ObjectStore {
public:
    struct Presign {
        std::string method, key, contentType;
        std::map<std::string, std::string> subresources;
        long long validFor;
        std::string url;  // what was handed back
    };

    std::string bucket() const override { return "recordings"; }
    std::string presign(const std::string& method, const std::string& key, const std::string& contentType,
                        const std::map<std::string, std::string>& subresources, std::chrono::seconds validFor) override;
    std::optional<ObjectInfo> objectInfo(const std::string& key, std::string* error) override;
    std::optional<std::uint64_t> objectSize(const std::string& key, std::string* error) override;

    // Handlers run on several server threads at once.
    std::mutex mutex;
    std::vector<Presign> presigns;
    std::map<std::string, ObjectInfo> objects;  // by key
    std::vector<std::string> infoRequests;      // reads of the whole object
    std::vector<std::string> sizeRequests;      // sizes asked for alone
};

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string allow;
    std::string routeName;
    Exchange exchange;
    QJsonObject json() const;
};

class UploadApiHarness {
public:
    // Seeded delivery of user "ada" and one of user "ben".
    static constexpr const char* kAdaDelivery = "5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11";
    static constexpr const char* kBenDelivery = "0c9e8f1a-7d6b-4e2a-8b3c-1f2e3d4c5b6a";

    explicit UploadApiHarness(QJsonObject extraFixture = {});

    Reply call(const std::string& method, const std::string& path, const std::string& body,
               const std::map<std::string, std::string>& query = {}, std::optional<std::string> cookie = std::nullopt,
               std::string contentType = "application/json");
    // POST to the upload API path with ada's sign-in cookie.
    Reply post(const std::string& operation, const std::string& body,
               const std::map<std::string, std::string>& query = {});

    Fixture fixture;
    std::unique_ptr<Accounts> accounts;
    FakeStore store;
    Deliveries deliveries;
    std::unique_ptr<ServiceContext> context;
    brv::ManualClock clock;
    std::unique_ptr<UploadApiService> service;
    FakeRouter router;
    std::string adaToken, benToken;
};

// The JSON text as an object, for comparing replies member by member.
QJsonObject parseJson(const std::string& text);

}  // namespace devserver::upload::test
