/*
 * Checks that a Keychain implementation behaves as its callers expect; the caller supplies the
 * keychain and a service name to work under. One check goes step by step with calls that wait for
 * their answer, the other starts a batch of operations at once and compares the order of their
 * completions on the main queue. Both expect the accounts they use to be absent at the start, and
 * delete what they wrote at the end.
 */
#include "tests/platform/keychain/KeychainContract.h"

#include <gtest/gtest.h>

#include "dispatch/Dispatch.h"
#include "tests/support/KeychainCalls.h"

namespace brv::test {

namespace {

// Turns a failed read into a test failure, so that an empty result means there is no such item.
// The error is dereferenced only when the expectation fails, which is when there is one.
std::optional<std::string> secretOf(keychain::Keychain& keychain, const std::string& service,
                                    const std::string& account) {
    const auto answer = readNow(keychain, service, account);
    EXPECT_EQ(answer.error, std::nullopt) << service << "/" << account << ": " << answer.error->message();
    return answer.secret;
}

}  // namespace

void checkKeychainContract(keychain::Keychain& keychain, const std::string& service) {
    const std::string other = service + ".other";

    // No item: nothing, and no error either.
    EXPECT_EQ(secretOf(keychain, service, "A"), std::nullopt);

    ASSERT_EQ(writeNow(keychain, service, "A", "first secret"), std::nullopt);
    ASSERT_EQ(writeNow(keychain, service, "B", "b-secret"), std::nullopt);
    EXPECT_EQ(secretOf(keychain, service, "A"), "first secret");

    // Replacing keeps one item with the new secret.
    ASSERT_EQ(writeNow(keychain, service, "A", "second secret \xC3\xA9=+/"), std::nullopt);
    // The two escaped bytes are one UTF-8 character, so this shows that text beyond ASCII comes
    // back unchanged. The character after an escape must not be a hex digit, or it would become
    // part of the escape.
    EXPECT_EQ(secretOf(keychain, service, "A"), "second secret \xC3\xA9=+/");

    // The service is part of the name: the same account elsewhere is another item.
    EXPECT_EQ(secretOf(keychain, other, "A"), std::nullopt);
    ASSERT_EQ(writeNow(keychain, other, "A", "elsewhere"), std::nullopt);
    EXPECT_EQ(secretOf(keychain, service, "A"), "second secret \xC3\xA9=+/");

    // Deleting removes that item only; deleting it again still succeeds.
    ASSERT_EQ(deleteNow(keychain, service, "A"), std::nullopt);
    EXPECT_EQ(secretOf(keychain, service, "A"), std::nullopt);
    EXPECT_EQ(secretOf(keychain, service, "B"), "b-secret");
    EXPECT_EQ(secretOf(keychain, other, "A"), "elsewhere");
    EXPECT_EQ(deleteNow(keychain, service, "A"), std::nullopt);
    EXPECT_EQ(deleteNow(keychain, service, "never-written"), std::nullopt);

    // Account A is already gone from the first service, so these two are what is left to remove.
    deleteNow(keychain, service, "B");
    deleteNow(keychain, other, "A");
}

// waitUntil must let the main queue run until the condition holds, since the completions are
// delivered there. The handlers refer to the local list, so they must all have run before this
// function returns.
void checkAsynchronousOrder(keychain::Keychain& keychain, const std::string& service,
                            const std::function<bool(const std::function<bool()>&)>& waitUntil) {
    auto& main = dispatch::mainQueue();
    std::vector<std::string> completions;
    // The name is copied into the handler, which runs long after this call. An error is added to
    // the text, so a failed operation breaks the comparison of the lists.
    auto record = [&](std::string name) {
        return [&completions, name](std::optional<Error> error) {
            completions.push_back(name + (error ? " failed: " + error->message() : ""));
        };
    };
    auto recordRead = [&](std::string name) {
        return [&completions, name](std::optional<std::string> secret, std::optional<Error> error) {
            completions.push_back(name + " " + secret.value_or("(none)") +
                                  (error ? " failed: " + error->message() : ""));
        };
    };
    // Written, replaced, read, deleted and written again: each read sees what
    // was started before it, and only the last write may survive.
    keychain.writePassword(service, "X", "one", main, record("set one"));
    keychain.writePassword(service, "X", "two", main, record("set two"));
    keychain.readPassword(service, "X", main, recordRead("read X"));
    keychain.deletePassword(service, "X", main, record("delete"));
    keychain.readPassword(service, "X", main, recordRead("read X"));
    keychain.writePassword(service, "Y", "kept", main, record("set Y"));
    keychain.deletePassword(service, "Y", main, record("delete Y"));
    keychain.writePassword(service, "Y", "again", main, {});  // no completion wanted
    keychain.writePassword(service, "Z", "last", main, record("set Z"));
    EXPECT_TRUE(completions.empty()) << "a completion ran inside the call that started it";

    // Nine operations were started, but the second write to Y has no completion, which leaves
    // eight.
    ASSERT_TRUE(waitUntil([&] { return completions.size() == 8; })) << completions.size();
    EXPECT_EQ(completions, (std::vector<std::string>{"set one", "set two", "read X two", "delete", "read X (none)",
                                                     "set Y", "delete Y", "set Z"}));
    EXPECT_EQ(readNow(keychain, service, "X").secret, std::nullopt);
    // The write without a completion must still have taken effect, and after the delete that was
    // started before it.
    EXPECT_EQ(readNow(keychain, service, "Y").secret, "again");
    EXPECT_EQ(readNow(keychain, service, "Z").secret, "last");
    deleteNow(keychain, service, "Y");
    deleteNow(keychain, service, "Z");
}

}  // namespace brv::test
