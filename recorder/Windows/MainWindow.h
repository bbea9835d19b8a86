#pragma once

// The application's one main window: Manage Recordings or the recording
// view, the sheets and alerts on it, and the sign-in sheet. It only draws and
// forwards: the application controller decides which view shows and when.

#include <functional>
#include <string>

#include <QMainWindow>
#include <QSize>

#include "recorder/App/AlertPresenter.h"
#include "recorder/App/MainWindowView.h"
#include "recorder/Services/SignInHost.h"

class QDialog;
class QStackedWidget;
class QPropertyAnimation;

namespace brivaro {

class MainWindow final : public QMainWindow,
                         public app::MainWindowView,
                         public app::AlertPresenter,
                         public brivaro::SignInHost {
public:
    struct Handlers {
        // Closing the window asks to quit; it closes only when the application ends.
        std::function<void()> closeRequested;
        std::function<void()> quitApplication;
        std::function<void(bool visible)> visibilityChanged;
        // Makes the sign-in view each time the sheet opens.
        std::function<QWidget*(QWidget* parent)> makeSignInView;
        // The user closed the sign-in sheet (Escape).
        std::function<void()> signInSheetClosed;
    };

    // Takes the two views; they live as long as the window.
    MainWindow(QWidget* manageRecordingsView, QWidget* recordingView, Handlers handlers);
    ~MainWindow() override;

    // MainWindowView
    void showView(app::MainView view, double seconds, std::function<void()> stopped) override;
    app::MainView currentView() const override { return current_; }
    bool shiftHeld() const override;
    void setTitle(const std::string& title) override;
    void setManageLayout(bool resizable) override;
    void bringToFront() override;

    // AlertPresenter
    void runAlert(const app::AppAlert& alert, std::function<void(std::size_t button)> answered) override;

    // SignInHost
    bool loginWindowShowing() const override;
    void showLoginSheet() override;
    void endLoginSheet() override;
    void runAlert(const brivaro::SignInAlert& alert, std::function<void(std::size_t button)> answered) override;
    void openUrl(const std::string& url) override;
    void quitApplication() override;

    // The application is ending: the next close really closes.
    void allowClose() { closing_ = true; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* viewFor(app::MainView view) const;

    Handlers handlers_;
    QStackedWidget* views_;
    QWidget* manageView_;
    QWidget* recordingView_;
    app::MainView current_ = app::MainView::None;
    QSize minManageSize_;
    QPropertyAnimation* animation_ = nullptr;
    QDialog* signInSheet_ = nullptr;
    bool closing_ = false;
};

}  // namespace brivaro
