#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UploadClientServices.h"

namespace recorder::test {

// The sign-in coordinator, cookie storage, finalize operations and alerts
// around an upload client: values the test sets, and a record of what the
// client asked for.
class FakeUploadClientServices final : public UploadClientServices {
public:
    struct Operation final : FinalizeRecordingOperationHandle {
        FinalizeRecordingRequest request;
        FinalizeRecordingOperationDelegate* delegate = nullptr;
        std::vector<std::string> manifests;
        void setManifest(const std::string& manifest) override { manifests.push_back(manifest); }
    };

    std::string server() const override { return serverName; }
    bool shouldUseNewUploadApi() const override { return newUploadApi; }
    std::optional<std::string> cookieValue(const std::string& url, const std::string& name) const override {
        cookieLookups.push_back(url + " " + name);
        auto it = cookies.find(url + " " + name);
        return it == cookies.end() ? std::nullopt : std::optional(it->second);
    }
    std::shared_ptr<FinalizeRecordingOperationHandle> startFinalizeOperation(
        const FinalizeRecordingRequest& request, FinalizeRecordingOperationDelegate& delegate) override {
        auto operation = std::make_shared<Operation>();
        operation->request = request;
        operation->delegate = &delegate;
        operations.push_back(operation);
        return operation;
    }
    void showCriticalSheet(const std::string& title, const std::string& text, const std::string& button) override {
        alerts.push_back("sheet: " + title + " | " + text + " | " + button);
    }
    void showErrorAlert(const std::string& message, const std::string& informative) override {
        alerts.push_back("alert: " + message + " | " + informative);
    }

    std::string serverName = "site.example";
    bool newUploadApi = true;
    std::map<std::string, std::string> cookies;  // "url name" -> value
    mutable std::vector<std::string> cookieLookups;
    std::vector<std::shared_ptr<Operation>> operations;
    std::vector<std::string> alerts;
};

}  // namespace recorder::test
