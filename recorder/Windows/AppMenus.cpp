/*
 * Gives a window its menu bar: install() appends File, Edit, Window and Help in that order, and
 * addItem() turns a title, an object name and a callback into an item. File's and Help's callbacks
 * arrive in Actions and are moved into their items. Edit's look for their target when triggered,
 * and Window's act on the given window or on the application's visible ones.
 */
#include "recorder/Windows/AppMenus.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include "recorder/Windows/Localized.h"

namespace brivaro {

namespace {

// An empty callback leaves the item visible but disabled. Otherwise the callback moves into a
// connection that has the item as its context, so it goes when the item goes. The item is returned
// so that callers can chain a shortcut onto it.
QAction* addItem(QMenu* menu, const char* title, const char* name, std::function<void()> action) {
    QAction* item = menu->addAction(localized(title));
    item->setObjectName(name);
    if (action)
        QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
    else
        item->setEnabled(false);
    return item;
}

// Edit's items act on whichever text has the focus, as its own shortcuts would.
std::function<void()> onFocus(const char* slot) {
    // The focus is looked up at each trigger, not when the menu is built. The slot is called by
    // name, so a widget that has none of that name does nothing. Only the pointer is captured, so
    // the name must outlive the item, as a string literal does.
    return [slot] {
        if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
    };
}

void installEditMenu(QMenuBar* bar) {
    QMenu* edit = bar->addMenu(localized("Edit"));
    edit->setObjectName("editMenu");
    addItem(edit, "Undo", "undoMenuItem", onFocus("undo"))->setShortcut(QKeySequence::Undo);
    addItem(edit, "Redo", "redoMenuItem", onFocus("redo"))->setShortcut(QKeySequence::Redo);
    edit->addSeparator();
    addItem(edit, "Cut", "cutMenuItem", onFocus("cut"))->setShortcut(QKeySequence::Cut);
    addItem(edit, "Copy", "editCopyMenuItem", onFocus("copy"))->setShortcut(QKeySequence::Copy);
    addItem(edit, "Paste", "pasteMenuItem", onFocus("paste"))->setShortcut(QKeySequence::Paste);
    addItem(edit, "Select All", "selectAllMenuItem", onFocus("selectAll"))->setShortcut(QKeySequence::SelectAll);
}

void installWindowMenu(QMenuBar* bar, QMainWindow& window) {
    QMenu* menu = bar->addMenu(localized("Window"));
    menu->setObjectName("windowMenu");
    addItem(menu, "Minimize", "minimizeMenuItem", [&window] { window.showMinimized(); });
    addItem(menu, "Zoom", "zoomMenuItem", [&window] {
        if (window.isMaximized())
            window.showNormal();
        else
            window.showMaximized();
    });
    menu->addSeparator();
    addItem(menu, "Bring All to Front", "bringAllToFrontMenuItem", [] {
        // topLevelWidgets() lists hidden windows too, hence the test.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible()) top->raise();
    });
}

}  // namespace

void AppMenus::install(QMainWindow& window, Actions actions) {
    QMenuBar* bar = window.menuBar();
    QMenu* file = bar->addMenu(localized("File"));
    file->setObjectName("fileMenu");
    addItem(file, "Start New Recording", "startNewRecordingMenuItem", std::move(actions.newRecording))
        ->setShortcut(QKeySequence::New);
    addItem(file, "Sign In", "signInMenuItem", std::move(actions.signIn));
    addItem(file, "Sign Out", "signOutMenuItem", std::move(actions.signOut));
    file->addSeparator();
    addItem(file, "Preferences…", "preferencesMenuItem", std::move(actions.preferences))
        ->setShortcut(QKeySequence::Preferences);
    file->addSeparator();
    addItem(file, "Quit Brivaro", "quitMenuItem", std::move(actions.quit))->setShortcut(QKeySequence::Quit);

    installEditMenu(bar);
    installWindowMenu(bar, window);

    QMenu* help = bar->addMenu(localized("Help"));
    help->setObjectName("helpMenu");
    addItem(help, "Brivaro Help", "brivaroHelpMenuItem", std::move(actions.help));
    addItem(help, "About Brivaro", "aboutMenuItem", std::move(actions.about));
}

}  // namespace brivaro
