/*
 * Lets a test play everything an upload client talks to: calls are answered from public fields the
 * test fills in beforehand, and requests are appended to public vectors it reads afterwards. By
 * default a started finalize operation does nothing by itself, so the test moves the client on by
 * calling the stored delegate. Setting startRealOperation replaces that with whatever operation
 * the function returns.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/Library/Recording.h"
#include "recorder/Library/UploadClientServices.h"

namespace recorder::test {

// The sign-in coordinator, cookie storage, finalize operations and alerts
// around an upload client: values the test sets, and a record of what the
// client asked for.
class FakeUploadClientServices final : public UploadClientServices {
public:
    // Keeps the request and each manifest handed in, but never reports back.
    struct Operation final : FinalizeRecordingOperationHandle {
        FinalizeRecordingRequest request;
        // Not owned. It becomes null once the client calls clearDelegate, which a test can check
        // to see that the client let go.
        FinalizeRecordingOperationDelegate* delegate = nullptr;
        std::vector<std::string> manifests;
        void setManifest(const std::string& manifest) override { manifests.push_back(manifest); }
        void clearDelegate() override { delegate = nullptr; }
    };

    std::string server() const override { return serverName; }
    bool shouldUseNewUploadApi() const override { return newUploadApi; }
    std::optional<std::string> cookieValue(const std::string& url, const std::string& name) const override {
        // Logged before the lookup, so misses are recorded too. The same "url name" string is the
        // key of the map, which means the URL must match character for character.
        cookieLookups.push_back(url + " " + name);
        auto it = cookies.find(url + " " + name);
        return it == cookies.end() ? std::nullopt : std::optional(it->second);
    }
    std::shared_ptr<FinalizeRecordingOperationHandle> startFinalizeOperation(
        const FinalizeRecordingRequest& request, FinalizeRecordingOperationDelegate& delegate) override {
        // Returns early, so operations stays empty while a real operation is in use.
        if (startRealOperation) return startRealOperation(request, delegate);
        auto operation = std::make_shared<Operation>();
        operation->request = request;
        operation->delegate = &delegate;
        // Shared with the caller, so the test can still inspect an operation after the client has
        // dropped its handle.
        operations.push_back(operation);
        return operation;
    }
    void showCriticalSheet(const std::string& title, const std::string& text, const std::string& button) override {
        alerts.push_back("sheet: " + title + " | " + text + " | " + button);
    }
    void showSheet(const std::string& title, const std::string& text, const std::string& button) override {
        alerts.push_back("info sheet: " + title + " | " + text + " | " + button);
    }
    void showErrorAlert(const std::string& message, const std::string& informative) override {
        alerts.push_back("alert: " + message + " | " + informative);
    }
    // The recordings window marks the recording restarted when it hears of it.
    void postFileUploadRestarted(Recording& recording) override {
        restarted.push_back(recording.Guid().value_or(""));
        recording.setIsRestarted(true);
    }

    std::string serverName = "site.example";
    bool newUploadApi = true;
    std::map<std::string, std::string> cookies;  // "url name" -> value
    // Mutable because cookieValue is const and still records each lookup.
    mutable std::vector<std::string> cookieLookups;
    std::vector<std::shared_ptr<Operation>> operations;
    // When set, starts a real operation instead of recording a fake one.
    std::function<std::shared_ptr<FinalizeRecordingOperationHandle>(const FinalizeRecordingRequest&,
                                                                    FinalizeRecordingOperationDelegate&)>
        startRealOperation;
    std::vector<std::string> alerts;
    std::vector<std::string> restarted;  // recording Guids
};

}  // namespace recorder::test
