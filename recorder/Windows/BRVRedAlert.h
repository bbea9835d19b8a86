#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace brivaro {

// An alert in a window of its own that stays above every other window,
// centred on its screen, without blocking its caller: the recording window
// tells the presenter through it what went wrong while recording. A button
// hides the window, then reports which button it was (1000, 1001, 1002).
// Main thread only; the caller keeps it while it shows.
class BRVRedAlert final : public QWidget {
public:
    using CompletionHandler = std::function<void(long returnCode)>;

    BRVRedAlert();
    // The one-button form: `buttonText` is the third button's.
    BRVRedAlert(std::string messageText, std::string buttonText, std::optional<std::string> informativeText);
    BRVRedAlert(std::string messageText, std::optional<std::string> firstButton,
                std::optional<std::string> secondButton, std::string thirdButton,
                std::optional<std::string> informativeText);
    ~BRVRedAlert() override;

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    const std::optional<std::string>& informativeText() const { return informativeText_; }
    void setInformativeText(std::optional<std::string> text) { informativeText_ = std::move(text); }
    const std::optional<std::string>& firstButtonText() const { return firstButtonText_; }
    void setFirstButtonText(std::optional<std::string> text) { firstButtonText_ = std::move(text); }
    const std::optional<std::string>& secondButtonText() const { return secondButtonText_; }
    void setSecondButtonText(std::optional<std::string> text) { secondButtonText_ = std::move(text); }
    const std::string& thirdButtonText() const { return thirdButtonText_; }
    void setThirdButtonText(std::string text) { thirdButtonText_ = std::move(text); }
    const CompletionHandler& completionHandler() const { return completionHandler_; }
    void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }

    // Stores the handler, centres the window on its screen, raises it and
    // returns at once. The handler runs later, posted, once per click.
    void showWithHandler(CompletionHandler handler);
    // Takes the window off the screen; it can be shown again.
    void hide();

private:
    void windowDidLoad();
    void buttonClicked(long returnCode);

    std::string messageText_;
    std::optional<std::string> informativeText_;
    std::optional<std::string> firstButtonText_;
    std::optional<std::string> secondButtonText_;
    std::string thirdButtonText_;
    CompletionHandler completionHandler_;
    bool loaded_ = false;
    QLabel* messageTextLabel_ = nullptr;
    QLabel* informativeTextLabel_ = nullptr;
    QLabel* appIconView_ = nullptr;
    QPushButton* firstButton_ = nullptr;
    QPushButton* secondButton_ = nullptr;
    QPushButton* thirdButton_ = nullptr;
};

}  // namespace brivaro
