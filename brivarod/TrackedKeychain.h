#pragma once

// The daemon's keychain with a count of the asynchronous operations still on
// their way, so that a stop can wait for the tokens handed to it. Used on
// the main thread, where the keychain answers.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keychain/Keychain.h"

namespace brivarod {

class TrackedKeychain final : public brv::keychain::Keychain {
public:
    explicit TrackedKeychain(Keychain& target) : target_(target) {}

    bool setPassword(const std::string& service, const std::string& account, const std::string& secret,
                     brv::Error* error) override {
        return target_.setPassword(service, account, secret, error);
    }
    std::optional<std::string> password(const std::string& service, const std::string& account,
                                        brv::Error* error) override {
        return target_.password(service, account, error);
    }
    bool deletePassword(const std::string& service, const std::string& account, brv::Error* error) override {
        return target_.deletePassword(service, account, error);
    }
    void setPasswordAsync(const std::string& service, const std::string& account, const std::string& secret,
                          Completion done) override {
        target_.setPasswordAsync(service, account, secret, counted(std::move(done)));
    }
    void deletePasswordAsync(const std::string& service, const std::string& account, Completion done) override {
        target_.deletePasswordAsync(service, account, counted(std::move(done)));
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
        // Counted before the call: an immediate answer completes inside it.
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
