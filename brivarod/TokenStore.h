#pragma once

// The upload tokens of recordings (account: the recording guid) and of log
// uploads (account: the log uploader's uuid), kept in the keychain so that the
// state files never hold them.
//
// Writes and removals are started and not waited for: they run while the
// daemon answers a bus call, and waiting would run a nested event loop inside
// that call. This process keeps what it wrote in memory, so a token set a
// moment ago is answered at once even if the keychain has not stored it yet.
// Reading from the keychain waits; the daemon does it at start only. Whoever
// promises that a token survives the process (the answer to a hand-over) asks
// to hear when the keychain has it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keychain/Keychain.h"
#include "log/SystemLog.h"

namespace brivarod {

class TokenStore {
public:
    explicit TokenStore(brv::keychain::Keychain& keychain);

    // The keychain service of every item: the daemon's bus name.
    static std::string service();

    // An empty token means "no token": the item is removed.
    void set(const std::string& account, const std::string& token);
    // nullopt when there is no token (or the keychain cannot be read, which is logged).
    std::optional<std::string> token(const std::string& account);
    void remove(const std::string& account);

    // Calls `then` once every write and removal started for `account` so far
    // has ended, with the first failure among them; in the main queue's next
    // turn when none is under way (with the failure of the last round, when
    // it failed), never inside this call. The keychain applies one account's
    // operations in order, so the last one started is what it holds then.
    void whenStored(const std::string& account, std::function<void(std::optional<brv::Error>)> then);

private:
    struct Pending {
        int operations = 0;
        std::optional<brv::Error> failure;
        std::vector<std::function<void(std::optional<brv::Error>)>> waiters;
    };
    brv::keychain::Keychain::Completion tracked(const std::string& what, const std::string& account);

    brv::keychain::Keychain& keychain_;
    brv::log::SystemLog log_;
    // Shared with the keychain's completions, which may come after this store
    // has gone.
    std::shared_ptr<std::map<std::string, Pending>> pending_ = std::make_shared<std::map<std::string, Pending>>();
    // What this process knows for sure: its own writes and removals (nullopt)
    // and what it has read before.
    std::map<std::string, std::optional<std::string>> known_;
};

}  // namespace brivarod
