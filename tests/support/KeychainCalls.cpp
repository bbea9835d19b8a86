#include "tests/support/KeychainCalls.h"

#include <memory>

#include "dispatch/Dispatch.h"
#include "tests/support/EventLoop.h"

namespace brv::test {

namespace {

Error noAnswer() { return Error("BRVTestDomain", 1, std::string("the keychain did not answer"), std::nullopt); }

}  // namespace

ReadAnswer readNow(keychain::Keychain& keychain, const std::string& service, const std::string& account) {
    // Shared: a completion that comes after the wait gave up finds it still there.
    auto answer = std::make_shared<std::optional<ReadAnswer>>();
    keychain.readPassword(service, account, dispatch::mainQueue(),
                          [answer](std::optional<std::string> secret, std::optional<Error> error) {
                              *answer = ReadAnswer{std::move(secret), std::move(error)};
                          });
    if (!runEventLoopUntil([&] { return answer->has_value(); })) return {std::nullopt, noAnswer()};
    return **answer;
}

namespace {

template <class Start>
std::optional<Error> waitFor(Start start) {
    auto answer = std::make_shared<std::optional<std::optional<Error>>>();
    start([answer](std::optional<Error> error) { *answer = std::move(error); });
    if (!runEventLoopUntil([&] { return answer->has_value(); })) return noAnswer();
    return **answer;
}

}  // namespace

std::optional<Error> writeNow(keychain::Keychain& keychain, const std::string& service, const std::string& account,
                              const std::string& secret) {
    return waitFor([&](keychain::Keychain::Completion done) {
        keychain.writePassword(service, account, secret, dispatch::mainQueue(), std::move(done));
    });
}

std::optional<Error> deleteNow(keychain::Keychain& keychain, const std::string& service, const std::string& account) {
    return waitFor([&](keychain::Keychain::Completion done) {
        keychain.deletePassword(service, account, dispatch::mainQueue(), std::move(done));
    });
}

}  // namespace brv::test
