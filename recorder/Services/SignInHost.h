#pragma once

// What the sign-in logic asks of the application's windows: the sign-in
// sheet, application-modal alerts and questions, the system's URL handler and
// quitting. The main window implements it; tests give a fake. Called on the
// main queue only.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace brivaro {

struct SignInAlert {
    std::string title;
    std::string informativeText;
    // Titles in order; the first is the default (Return) button.
    std::vector<std::string> buttons;
};

class SignInHost {
public:
    virtual ~SignInHost() = default;

    // The sign-in sheet on the main window. Showing it without a main window
    // on a screen shows nothing.
    virtual bool loginWindowShowing() const = 0;
    virtual void showLoginSheet() = 0;
    virtual void endLoginSheet() = 0;

    // Shows the alert and later, in a task of its own on the main queue,
    // calls `answered` with the index of the button pressed.
    virtual void runAlert(const SignInAlert& alert, std::function<void(std::size_t button)> answered) = 0;

    // Opens the address with the system's default handler.
    virtual void openUrl(const std::string& url) = 0;
    virtual void quitApplication() = 0;
};

}  // namespace brivaro
