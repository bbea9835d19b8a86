#pragma once

// The upload tokens of recordings (account: the recording guid) and of log
// uploads (account: the log uploader's uuid), kept in the keychain so that the
// state files never hold them.
//
// Nothing here waits for the keychain: writes and removals are started and
// answered later, and the tokens of an earlier run are read into memory at
// start (readTokens) before anyone asks for them. This process keeps what it
// wrote and read in memory, so a token set a moment ago is answered at once
// even if the keychain has not stored it yet. Whoever promises that a token
// survives the process (the answer to a hand-over) asks to hear when the
// keychain has it. Main queue only.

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
    // What this process wrote or read for the account; nullopt when there is
    // no token or it was never read.
    std::optional<std::string> token(const std::string& account) const;
    // Reads the tokens of these accounts that this process does not know yet
    // from the keychain, then calls `then` in a later turn of the main queue.
    // An account the keychain cannot read stays unknown (logged without the
    // token): the keychain may be unlocked for the next read.
    void readTokens(const std::vector<std::string>& accounts, std::function<void()> then);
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
    // and what it has read before. Shared with the reads' answers, which may
    // come after this store has gone.
    std::shared_ptr<std::map<std::string, std::optional<std::string>>> known_ =
        std::make_shared<std::map<std::string, std::optional<std::string>>>();
};

}  // namespace brivarod
