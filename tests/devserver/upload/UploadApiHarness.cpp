/*
 * Connects an UploadApiService to fakes so that tests can call it without a network. The
 * constructor builds accounts, tokens, deliveries and context, sets the clock and lets the service
 * register its handlers with the router. After that, call builds a Request, finds the route and
 * runs its handler directly, and post does the same with ada's cookie. FakeStore records what the
 * service asks of it, and tests read those lists and put objects into it by key.
 */
#include "tests/devserver/upload/UploadApiHarness.h"

#include <QJsonDocument>

namespace devserver::upload::test {

// The first registered match wins. The pointer leads into routes_, so adding another route can
// invalidate it.
const FakeRouter::Route* FakeRouter::find(const std::string& method, const std::string& path) const {
    for (const Route& route : routes_) {
        if (route.method == method && matchRoute(route.pattern, path)) return &route;
    }
    return nullptr;
}

std::string FakeStore::presign(const std::string& method, const std::string& key, const std::string& contentType,
                               const std::map<std::string, std::string>& subresources, std::chrono::seconds validFor) {
    std::lock_guard<std::mutex> lock(mutex);
    // The number is the count of URLs signed before this one: the first is sig0, the next sig1.
    // Tests rely on that to know a URL in advance and to tell which request signed it.
    std::string url = "https://127.0.0.1:9443/recordings/" + key + "?Signature=sig" + std::to_string(presigns.size());
    presigns.push_back({method, key, contentType, subresources, static_cast<long long>(validFor.count()), url});
    return url;
}

std::optional<ObjectStore::ObjectInfo> FakeStore::objectInfo(const std::string& key, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex);
    // Noted before the lookup, so a request for a missing object counts as well. objectSize keeps
    // a list of its own, which lets a test tell a full read from a question about the size.
    infoRequests.push_back(key);
    auto it = objects.find(key);
    if (it == objects.end()) {
        if (error) *error = "NoSuchKey";
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::uint64_t> FakeStore::objectSize(const std::string& key, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex);
    sizeRequests.push_back(key);
    auto it = objects.find(key);
    if (it == objects.end()) {
        if (error) *error = "NoSuchKey";
        return std::nullopt;
    }
    return it->second.size;
}

QJsonObject Reply::json() const { return parseJson(body); }

QJsonObject parseJson(const std::string& text) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    // Bad JSON and non-objects become a marker object, since an empty object would equal the "{}"
    // that a successful update returns.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return QJsonObject{{"unparsable", true}};
    return document.object();
}

// The order matters: the tokens need the accounts, the context needs accounts and deliveries, and
// the service needs the context. The clock is set before any request, so expiry times in replies
// are fixed.
UploadApiHarness::UploadApiHarness(QJsonObject extraFixture) {
    fixture.users = {{"b4c31556-af5d-489b-abd4-965a9ab71862", "ada", "correct horse battery", "Ada Lindqvist"},
                     {"80bae8fa-b191-45ea-afac-5928a1600669", "ben", "staple tide lantern", "Ben Okafor"}};
    fixture.raw = extraFixture;
    accounts = std::make_unique<Accounts>(fixture.users);
    adaToken = accounts->issueToken(fixture.users[0]);
    benToken = accounts->issueToken(fixture.users[1]);
    deliveries.add({kAdaDelivery, "ab77ad9b-aedb-4a38-ae39-afc7711dd360", fixture.users[0].userId});
    // The three values are the delivery id, the session id and the owner's user id; the owner
    // decides who may upload to it.
    deliveries.add({kBenDelivery, "98c9991f-5b86-4906-b5a0-0981aab8debe", fixture.users[1].userId});
    context = std::make_unique<ServiceContext>(
        ServiceContext{fixture, *accounts, store, "https://127.0.0.1:8443", "", &deliveries, clock});
    // 2027-01-01T00:00:00Z
    clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1798761600)));
    service = std::make_unique<UploadApiService>(*context, clock, UploadApiOptions::fromFixture(fixture.raw));
    service->registerRoutes(router);
}

Reply UploadApiHarness::call(const std::string& method, const std::string& path, const std::string& body,
                             const std::map<std::string, std::string>& query, std::optional<std::string> cookie,
                             std::string contentType) {
    Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    for (const auto& [name, value] : query) request.params.emplace(name, value);
    // Without a cookie, or with an empty content type, the header is left out altogether rather
    // than sent empty.
    if (cookie) request.headers.emplace("Cookie", *cookie);
    if (!contentType.empty()) request.headers.emplace("Content-Type", contentType);

    Reply reply;
    const FakeRouter::Route* route = router.find(method, path);
    // An unknown route gives 404 with an empty body and an empty routeName, and no handler runs.
    if (!route) {
        reply.status = 404;
        return reply;
    }
    Response response;
    route->handler(request, response, reply.exchange);
    reply.status = response.status;
    reply.body = response.body;
    reply.contentType = response.get_header_value("Content-Type");
    reply.allow = response.get_header_value("Allow");
    reply.routeName = route->routeName;
    return reply;
}

Reply UploadApiHarness::post(const std::string& operation, const std::string& body,
                             const std::map<std::string, std::string>& query) {
    // The unrelated cookie in front makes the service find its own among several.
    return call("POST", std::string(UploadApiService::kBasePath) + operation, body, query,
                "theme=dark; .ASPXAUTH=" + adaToken);
}

}  // namespace devserver::upload::test
