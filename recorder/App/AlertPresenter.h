#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace brivaro::app {

// An alert as the controllers ask for it; the window that shows it decides
// how it looks.
struct AppAlert {
    enum class Style { Informational, Warning, Critical };
    // A sheet on the main window, or a window of its own above every window
    // of the application.
    enum class Presentation { Sheet, Modal };
    Style style = Style::Warning;
    Presentation presentation = Presentation::Sheet;
    std::string title;
    std::string informativeText;
    // The first is the default button; none means one "OK".
    std::vector<std::string> buttons;
};

// Shows alerts for the controllers. Nothing here waits: the answer comes
// later, as a task of its own on the main queue, so a controller never runs a
// nested event loop for a button.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // `answered` gets the index of the button pressed (0 for the default).
    virtual void runAlert(const AppAlert& alert, std::function<void(std::size_t button)> answered) = 0;
};

// The alert every upload-client failure shows.
AppAlert alertForDaemonFailure();

}  // namespace brivaro::app
