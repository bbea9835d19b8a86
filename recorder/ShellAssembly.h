#pragma once

// Everything the desktop application is made of, made in order and torn down
// in the reverse order: settings, keychain, sign-in coordinator, the main
// window and its views, the store, the environment and the application
// controller. The program's main() makes one.

#include <memory>
#include <optional>
#include <string>

namespace brivaro::app {
class AppController;
}

namespace brivaro {

class ShellAssembly {
public:
    ShellAssembly();
    ~ShellAssembly();
    ShellAssembly(const ShellAssembly&) = delete;
    ShellAssembly& operator=(const ShellAssembly&) = delete;

    // Wakes the controller, hands it the launch link of the command line (if
    // any) and finishes launching.
    void launch(const std::optional<std::string>& launchLink);
    app::AppController& controller();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace brivaro
