#pragma once

// The daemon's keychain with a count of the writes and removals still on
// their way, so that a stop can wait for the tokens handed to it. Used on the
// main queue, where the keychain answers it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keychain/Keychain.h"

namespace brivarod {

class TrackedKeychain final : public brv::keychain::Keychain {
public:
    explicit TrackedKeychain(Keychain& target) : target_(target) {}

    void readPassword(const std::string& service, const std::string& account, brv::dispatch::Queue& caller,
                      ReadCompletion done) override {
        target_.readPassword(service, account, caller, std::move(done));
    }
    void writePassword(const std::string& service, const std::string& account, const std::string& secret,
                       brv::dispatch::Queue& caller, Completion done) override {
        target_.writePassword(service, account, secret, caller, counted(std::move(done)));
    }
    void deletePassword(const std::string& service, const std::string& account, brv::dispatch::Queue& caller,
                        Completion done) override {
        target_.deletePassword(service, account, caller, counted(std::move(done)));
    }

    int inFlight() const { return progress_->inFlight; }
    // Called (on the main thread) when the last operation on its way ends.
    void setWhenIdle(std::function<void()> whenIdle) { progress_->whenIdle = std::move(whenIdle); }

private:
    // Shared with the completions, which may come after the daemon is gone.
    struct Progress {
        int inFlight = 0;
        std::function<void()> whenIdle;
    };

    Completion counted(Completion done) {
        ++progress_->inFlight;
        return [progress = progress_, done = std::move(done)](std::optional<brv::Error> error) {
            --progress->inFlight;
            if (done) done(std::move(error));
            if (progress->inFlight == 0 && progress->whenIdle) progress->whenIdle();
        };
    }

    Keychain& target_;
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

}  // namespace brivarod
