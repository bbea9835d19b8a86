#pragma once

// The main window's menu bar: File, Edit, Window and Help. The items forward
// to the application controller; Edit's act on the focused text.

#include <functional>

class QMainWindow;

namespace brivaro {

class AppMenus {
public:
    struct Actions {
        std::function<void()> newRecording;
        std::function<void()> signIn;
        std::function<void()> signOut;
        std::function<void()> preferences;  // none: the item is disabled
        std::function<void()> quit;
        std::function<void()> help;
        std::function<void()> about;
    };

    // Builds the menus on `window`'s menu bar.
    static void install(QMainWindow& window, Actions actions);
};

}  // namespace brivaro
