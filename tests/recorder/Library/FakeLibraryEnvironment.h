#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "settings/UserDefaults.h"

namespace recorder::test {

// The application around the library, as far as the library asks: settings in
// a file of the test's own, a sign-in state the test flips, and a record of the
// recordings handed to the upload flow.
class FakeLibraryEnvironment final : public RecordingLibraryEnvironment {
public:
    explicit FakeLibraryEnvironment(const std::filesystem::path& folder)
        : settings_((folder / "settings.ini").string()) {}

    brv::UserDefaults& settings() override { return settings_; }
    bool isLoggedIn() const override { return loggedIn_; }
    std::optional<std::string> dataReceiverEndpoint() const override { return endpoint_; }
    int addLoggedInObserver(std::function<void()> observer) override {
        observers_[next_] = std::move(observer);
        return next_++;
    }
    void removeLoggedInObserver(int token) override { observers_.erase(token); }
    void prepareAndUploadRecording(Recording& recording) override { uploaded.push_back(recording.Guid().value_or("")); }
    groundwork::BRVOrderedDictionary clientInfo() const override { return clientInfoEntries; }

    void signIn(std::optional<std::string> endpoint) {
        loggedIn_ = true;
        endpoint_ = std::move(endpoint);
        notify();
    }
    void signOut() {
        loggedIn_ = false;
        endpoint_.reset();
        notify();
    }
    size_t loggedInObserverCount() const { return observers_.size(); }

    std::vector<std::string> uploaded;
    groundwork::BRVOrderedDictionary clientInfoEntries;

private:
    void notify() {
        auto observers = observers_;
        for (auto& [token, observer] : observers) observer();
    }

    brv::UserDefaults settings_;
    bool loggedIn_ = false;
    std::optional<std::string> endpoint_;
    std::map<int, std::function<void()>> observers_;
    int next_ = 1;
};

}  // namespace recorder::test
