/*
 * Shows a red, always-on-top alert with an icon, two texts and up to three buttons, and reports
 * the pressed button through a stored handler. The constructors create and wire the widgets but
 * keep the texts as plain strings. The first showWithHandler copies those strings into the widgets
 * through windowDidLoad, then centres and raises the window. A click passes through buttonClicked,
 * which hides the window first and posts the handler to the main queue.
 */
#include "recorder/Windows/BRVRedAlert.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "dispatch/Dispatch.h"
#include "recorder/Windows/SheetAlerts.h"

namespace brivaro {

namespace {

constexpr int kIconSize = 64;

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Starts with empty texts and without the first and second buttons. Setters called before the
// first show still take effect, since the widgets are filled only then.
BRVRedAlert::BRVRedAlert() : BRVRedAlert({}, std::nullopt, std::nullopt, {}, std::nullopt) {}

// Leaving the first two texts unset makes windowDidLoad hide their buttons, so a click can only
// report the third button's code.
BRVRedAlert::BRVRedAlert(std::string messageText, std::string buttonText, std::optional<std::string> informativeText)
    : BRVRedAlert(std::move(messageText), std::nullopt, std::nullopt, std::move(buttonText),
                  std::move(informativeText)) {}

BRVRedAlert::BRVRedAlert(std::string messageText, std::optional<std::string> firstButton,
                         std::optional<std::string> secondButton, std::string thirdButton,
                         std::optional<std::string> informativeText)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      messageText_(std::move(messageText)),
      informativeText_(std::move(informativeText)),
      firstButtonText_(std::move(firstButton)),
      secondButtonText_(std::move(secondButton)),
      thirdButtonText_(std::move(thirdButton)) {
    // The style sheet below selects the window by this name, so the two must change together. The
    // selector also keeps the red background off the child widgets.
    setObjectName("BRVRedAlertWindow");
    // Red: it must catch the eye of a presenter looking at the slides.
    setStyleSheet(
        "QWidget#BRVRedAlertWindow { background-color: #b3261e; }"
        "QWidget#BRVRedAlertWindow QLabel { color: white; }");
    messageTextLabel_ = new QLabel(this);
    messageTextLabel_->setObjectName("messageTextLabel");
    messageTextLabel_->setWordWrap(true);
    QFont bold = messageTextLabel_->font();
    bold.setBold(true);
    messageTextLabel_->setFont(bold);
    informativeTextLabel_ = new QLabel(this);
    informativeTextLabel_->setObjectName("informativeTextLabel");
    informativeTextLabel_->setWordWrap(true);
    appIconView_ = new QLabel(this);
    appIconView_->setObjectName("appIconView");
    firstButton_ = new QPushButton(this);
    firstButton_->setObjectName("firstButton");
    secondButton_ = new QPushButton(this);
    secondButton_->setObjectName("secondButton");
    thirdButton_ = new QPushButton(this);
    thirdButton_->setObjectName("thirdButton");
    thirdButton_->setDefault(true);

    auto* texts = new QVBoxLayout;
    texts->addWidget(messageTextLabel_);
    texts->addWidget(informativeTextLabel_);
    auto* top = new QHBoxLayout;
    top->addWidget(appIconView_, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(firstButton_);
    buttons->addWidget(secondButton_);
    buttons->addWidget(thirdButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    // Each button reports its position, not its text, so the third keeps its code even when the
    // other two are hidden.
    connect(firstButton_, &QPushButton::clicked, this, [this] { buttonClicked(kAlertFirstButtonReturn); });
    connect(secondButton_, &QPushButton::clicked, this, [this] { buttonClicked(kAlertSecondButtonReturn); });
    connect(thirdButton_, &QPushButton::clicked, this, [this] { buttonClicked(kAlertThirdButtonReturn); });
}

BRVRedAlert::~BRVRedAlert() = default;

// An unset optional hides its widget, which then takes no room in the layout. An optional holding
// an empty string still shows its widget, only blank.
void BRVRedAlert::windowDidLoad() {
    loaded_ = true;
    messageTextLabel_->setText(qs(messageText_));
    informativeTextLabel_->setText(qs(informativeText_.value_or("")));
    informativeTextLabel_->setVisible(informativeText_.has_value());
    firstButton_->setText(qs(firstButtonText_.value_or("")));
    firstButton_->setVisible(firstButtonText_.has_value());
    secondButton_->setText(qs(secondButtonText_.value_or("")));
    secondButton_->setVisible(secondButtonText_.has_value());
    thirdButton_->setText(qs(thirdButtonText_));
    QIcon icon = QApplication::windowIcon();
    // An application without a window icon gets the style's warning sign instead of an empty
    // corner.
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    appIconView_->setPixmap(icon.pixmap(kIconSize, kIconSize));
    // Done last, once texts and visibility are settled, because showWithHandler centres the window
    // by the size it has after this.
    adjustSize();
}

void BRVRedAlert::showWithHandler(CompletionHandler handler) {
    // The window is filled once, the first time it shows; later texts stay off it.
    if (!loaded_) windowDidLoad();
    // Stored before the window appears, so the first click already finds it. It replaces the
    // handler of an earlier showing.
    completionHandler_ = std::move(handler);
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // On a 1920 by 1080 screen a window of 420 by 160 goes to 960 - 210 = 750 and 540 - 80 = 460.
    const QSize screenSize = screen ? screen->geometry().size() : QSize(0, 0);
    // The screen's own origin is left out, as the alert has always placed itself.
    move(screenSize.width() / 2 - width() / 2, screenSize.height() / 2 - height() / 2);
    QWidget::show();
    raise();
    activateWindow();
}

void BRVRedAlert::hide() { QWidget::hide(); }

void BRVRedAlert::buttonClicked(long returnCode) {
    hide();
    if (!completionHandler_) return;
    // The posted call holds its own copy of the handler and nothing of the window, so the handler
    // can show the alert again, replace the stored handler or delete the window.
    brv::dispatch::mainQueue().async([handler = completionHandler_, returnCode] { handler(returnCode); });
}

}  // namespace brivaro
