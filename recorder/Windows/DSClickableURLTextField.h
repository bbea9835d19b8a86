#pragma once

#include <QFrame>
#include <QTextDocument>
#include <QUrl>

#include <memory>

class QMenu;

namespace brivaro::app {
class ShellActions;
}

namespace brivaro {

// A text field whose links are live: the pointer turns into a pointing hand
// over a link, a click on a link opens it (through the delegate, else with
// the system's handler for the address), and a secondary click on a link
// offers "Copy URL". It can neither be edited nor selected. A click opens a
// link only when the button went down and came up on the same link.
class DSClickableURLTextField final : public QFrame {
public:
    // `canCopyURLs`: whether a secondary click on a link offers "Copy URL";
    // the fields the windows lay out offer it.
    explicit DSClickableURLTextField(QWidget* parent = nullptr, bool canCopyURLs = true);
    ~DSClickableURLTextField() override;

    // Rich text (HTML): runs inside <a href="..."> are the links.
    void setAttributedStringValue(const QString& html);
    // Plain text, without links.
    void setStringValue(const QString& text);
    QString stringValue() const;

    bool canCopyURLs() const { return canCopyURLs_; }
    void setCanCopyURLs(bool canCopyURLs) { canCopyURLs_ = canCopyURLs; }

    // Asked first when a link is clicked; a false answer, or no delegate,
    // leaves the address to the system. Not owned; cleared before it goes.
    void setDelegate(app::ShellActions* delegate) { delegate_ = delegate; }

    // The link at `point` (field coordinates), or an empty address.
    QUrl urlAt(QPoint point) const;
    // The one-item menu for a secondary click at `point`, or none.
    std::unique_ptr<QMenu> menuAt(QPoint point);
    // Puts the address on the clipboard, as an address and as text.
    static void copyURL(const QUrl& url);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void resetCursor(QPoint point);
    void layOutLinks();
    QRect textRect() const;
    void openLink(const QUrl& url);
    void showMenu(QPoint point, QPoint global);

    QTextDocument document_;
    // Links are found only once the field has been on screen enabled and with
    // text; from then on also while it is disabled (for "Copy URL").
    bool linksLaidOut_ = false;
    bool canCopyURLs_ = true;
    QUrl clickedURL_;
    app::ShellActions* delegate_ = nullptr;
};

}  // namespace brivaro
