#pragma once

#include <string>

#include "recorder/App/MainWindowView.h"

namespace brivaro::app {

// What other controllers ask of the application controller.
class ShellActions {
public:
    virtual ~ShellActions() = default;
    virtual void newRecording() = 0;
    virtual void manageRecordings() = 0;
    virtual void terminate() = 0;
    virtual MainView currentView() const = 0;
    // A link clicked in a text field: true when the shell dealt with it (a
    // page of the signed-in site opens signed), false to let the system open it.
    virtual bool openLink(const std::string& url) = 0;
    virtual void openLocalFolder(const std::string& path) = 0;
    // An article of the support site, by its path.
    virtual void openSupportArticle(const std::string& path) = 0;
};

}  // namespace brivaro::app
