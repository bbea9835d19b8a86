/*
 * Holds the Manage Recordings and recording views in one window, animates the switch between them,
 * and puts up alerts and the sign-in sheet. User actions go out through the handlers given at
 * construction. Close requests, a dismissed sheet and the end of a transition are posted to the
 * main queue, so the Qt event that caused them finishes first. Changes of visibility and quitting
 * are passed on directly.
 */
#include "recorder/Windows/MainWindow.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include "dispatch/Dispatch.h"
#include "recorder/Services/SystemUrlOpener.h"
#include "recorder/Windows/SignInAlertBox.h"

namespace brivaro {

MainWindow::MainWindow(QWidget* manageRecordingsView, QWidget* recordingView, Handlers handlers)
    : handlers_(std::move(handlers)),
      views_(new QStackedWidget(this)),
      manageView_(manageRecordingsView),
      recordingView_(recordingView) {
    setObjectName("ManageWindow");
    // Adding the views makes the stack their parent, so they are destroyed with the window.
    views_->addWidget(manageView_);
    views_->addWidget(recordingView_);
    setCentralWidget(views_);
    // The Manage Recordings view's size at launch is the smallest the window gets while it shows.
    minManageSize_ = manageView_->sizeHint().expandedTo(QSize(640, 400));
    resize(minManageSize_);
}

MainWindow::~MainWindow() = default;

QWidget* MainWindow::viewFor(app::MainView view) const {
    return view == app::MainView::Recording ? recordingView_ : manageView_;
}

void MainWindow::showView(app::MainView view, double seconds, std::function<void()> stopped) {
    current_ = view;
    QWidget* shown = viewFor(view);
    views_->setCurrentWidget(shown);
    // The recording view sets the window's size by its own hint. The manage view keeps the present
    // size, raised where needed to the launch size.
    const QSize content = view == app::MainView::Recording ? shown->sizeHint() : size().expandedTo(minManageSize_);
    // The top edge stays and the window stays centred where it was.
    const QRect from = geometry();
    // Half the change in width goes to each side: a window 640 wide at x 100 that becomes 400 wide
    // has dw -240 and moves to x 220.
    const int dw = content.width() - from.width();
    QRect to(from.x() - dw / 2, from.y(), content.width(), content.height());
    // The start geometry was read above while the old animation could still be running, so the new
    // one continues from there. An animation stopped midway does not emit finished, so its
    // callback is not posted.
    if (animation_) animation_->stop();
    delete animation_;
    animation_ = new QPropertyAnimation(this, "geometry", this);
    animation_->setDuration(static_cast<int>(seconds * 1000));
    animation_->setStartValue(from);
    animation_->setEndValue(to);
    connect(animation_, &QPropertyAnimation::finished, this,
            [stopped = std::move(stopped)] { brv::dispatch::mainQueue().async(stopped); });
    // Started with the default policy, which does not delete the animation at its end; the next
    // showView does that.
    animation_->start();
}

// Asks the system for the keys held right now; the state from the last event Qt handled could be
// out of date.
bool MainWindow::shiftHeld() const { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier); }

void MainWindow::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

void MainWindow::setManageLayout(bool resizable) {
    if (resizable) {
        setMinimumSize(minManageSize_);
        // Lifts the upper limit that setFixedSize leaves behind when the recording layout was in
        // use.
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        return;
    }
    setMinimumSize(0, 0);
    setFixedSize(recordingView_->sizeHint());
}

void MainWindow::bringToFront() {
    show();
    raise();
    activateWindow();
}

void MainWindow::runAlert(const app::AppAlert& alert, std::function<void(std::size_t)> answered) {
    brivaro::SignInAlert box{alert.title, alert.informativeText, alert.buttons};
    // An alert without buttons gets one, so that it can be answered.
    if (box.buttons.empty()) box.buttons.push_back("OK");
    QWidget* parent = alert.presentation == app::AppAlert::Presentation::Sheet ? this : nullptr;
    QMessageBox* shown = SignInAlertBox::show(parent, box, std::move(answered));
    // The style is not passed along in the box's contents, so the icon is put on the message box
    // after it is created.
    switch (alert.style) {
    case app::AppAlert::Style::Informational: shown->setIcon(QMessageBox::Information); break;
    case app::AppAlert::Style::Warning: shown->setIcon(QMessageBox::Warning); break;
    case app::AppAlert::Style::Critical: shown->setIcon(QMessageBox::Critical); break;
    }
}

bool MainWindow::loginWindowShowing() const { return signInSheet_ && signInSheet_->isVisible(); }

void MainWindow::showLoginSheet() {
    if (loginWindowShowing() || !handlers_.makeSignInView) return;
    // A sheet that was rejected is only hidden and still exists, so it is removed before a new one
    // is built.
    delete signInSheet_;
    signInSheet_ = new QDialog(this);
    signInSheet_->setObjectName("SignInSheet");
    signInSheet_->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(signInSheet_);
    layout->addWidget(handlers_.makeSignInView(signInSheet_));
    // Rejecting the dialog, as Escape does, leads here. endLoginSheet merely hides it, so ending
    // the sheet from code is not reported as a dismissal.
    connect(signInSheet_, &QDialog::rejected, this, [this] {
        if (handlers_.signInSheetClosed) brv::dispatch::mainQueue().async(handlers_.signInSheetClosed);
    });
    signInSheet_->open();
}

void MainWindow::endLoginSheet() {
    if (!signInSheet_) return;
    signInSheet_->hide();
    // Deletion waits for the event loop, since the call may come from within the sheet's own view.
    // Clearing the pointer lets showLoginSheet build a new sheet straight away.
    signInSheet_->deleteLater();
    signInSheet_ = nullptr;
}

void MainWindow::runAlert(const brivaro::SignInAlert& alert, std::function<void(std::size_t)> answered) {
    // While this window is hidden the alert gets no parent and stands on its own.
    SignInAlertBox::show(isVisible() ? this : nullptr, alert, std::move(answered));
}

void MainWindow::openUrl(const std::string& url) { SystemUrlOpener::open(url); }

void MainWindow::quitApplication() {
    if (handlers_.quitApplication) handlers_.quitApplication();
}

// Closing is refused and turned into a request until closing_ is set. Without a handler the close
// is still ignored.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (closing_) return QMainWindow::closeEvent(event);
    event->ignore();
    if (handlers_.closeRequested) brv::dispatch::mainQueue().async(handlers_.closeRequested);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Maximising and restoring also arrive as state changes, so the handler may be told true
    // several times in a row.
    if (event->type() == QEvent::WindowStateChange && handlers_.visibilityChanged)
        handlers_.visibilityChanged(!isMinimized());
}

}  // namespace brivaro
