#pragma once

// Decides which folder the recording window and the recordings window
// preselect: a folder the server presets wins once, at the first sign-in
// that names it; otherwise the server's default folder; and after each
// recording the folder just recorded into, until the signed-in state changes
// again. Main queue only.

#include <memory>
#include <optional>
#include <string>

namespace brv {
class UserDefaults;
}

namespace brivaro {

class LoginController;

class DefaultFolderController {
public:
    // Computes the default at once and again at every notice of the
    // coordinator's signed-in state. `settings` keeps "PresetFolderId".
    DefaultFolderController(std::shared_ptr<LoginController> loginController, brv::UserDefaults& settings);
    ~DefaultFolderController();
    DefaultFolderController(const DefaultFolderController&) = delete;
    DefaultFolderController& operator=(const DefaultFolderController&) = delete;

    // While signed in, a folder id becomes the default; otherwise nothing changes.
    void recordingCompletedToFolderWithId(const std::optional<std::string>& folderId);

    const std::optional<std::string>& defaultFolderId() const { return defaultFolderId_; }

private:
    void computeDefaultFolder();

    std::shared_ptr<LoginController> loginController_;
    brv::UserDefaults& settings_;
    int loggedInObserver_ = 0;
    std::optional<std::string> defaultFolderId_;
};

}  // namespace brivaro
