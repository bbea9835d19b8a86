#pragma once

#include <functional>
#include <string>

namespace brivaro::app {

enum class MainView { None, ManageRecordings, Recording };

// The main window as its controller drives it.
class MainWindowView {
public:
    virtual ~MainWindowView() = default;
    // Changes to `view` over `seconds`; `stopped` runs posted once the change has ended.
    virtual void showView(MainView view, double seconds, std::function<void()> stopped) = 0;
    virtual MainView currentView() const = 0;
    // Shift held makes the change slow, so it can be watched.
    virtual bool shiftHeld() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // Manage Recordings can be resized down to its launch size; the recording
    // view keeps its own fixed size.
    virtual void setManageLayout(bool resizable) = 0;
    virtual void bringToFront() = 0;
};

}  // namespace brivaro::app
