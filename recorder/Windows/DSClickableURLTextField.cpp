/*
 * Draws text held in a QTextDocument and makes its links respond to the pointer. Painting and hit
 * testing share that document and the same offset, so what is seen is what is hit. The cursor,
 * clicks and the copy menu all find their link through urlAt, which answers with an empty address
 * until layOutLinks has set its flag. That happens by way of resetCursor, which runs when the
 * text, visibility, enabled state or pointer position changes. A left press remembers the link
 * under it, and the release compares before openLink runs.
 */
#include "recorder/Windows/DSClickableURLTextField.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

#include "Groundwork/BRVLocalized.h"
#include "recorder/App/ShellActions.h"

namespace brivaro {

namespace {

// Room the text keeps from the field's edges on each side.
constexpr qreal kLineFragmentPadding = 2.0;

}  // namespace

DSClickableURLTextField::DSClickableURLTextField(QWidget* parent, bool canCopyURLs)
    : QFrame(parent), canCopyURLs_(canCopyURLs) {
    // Without tracking, move events would arrive only while a button is held, and the cursor would
    // not change on hovering.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    // As tall as its text, like any text field.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    document_.setDocumentMargin(kLineFragmentPadding);
    document_.setDefaultFont(font());
}

DSClickableURLTextField::~DSClickableURLTextField() = default;

void DSClickableURLTextField::setAttributedStringValue(const QString& html) {
    document_.setHtml(html);
    document_.setTextWidth(textRect().width());
    updateGeometry();
    update();
    // The new text may put a link under a pointer that has not moved, or take one away, so the
    // cursor is worked out again at once.
    resetCursor(mapFromGlobal(QCursor::pos()));
}

void DSClickableURLTextField::setStringValue(const QString& text) {
    document_.setPlainText(text);
    document_.setTextWidth(textRect().width());
    updateGeometry();
    update();
    resetCursor(mapFromGlobal(QCursor::pos()));
}

QString DSClickableURLTextField::stringValue() const { return document_.toPlainText(); }

QRect DSClickableURLTextField::textRect() const { return contentsRect(); }

QSize DSClickableURLTextField::sizeHint() const {
    QTextDocument measure;
    measure.setDocumentMargin(kLineFragmentPadding);
    measure.setDefaultFont(font());
    measure.setHtml(document_.toHtml());
    const QSizeF ideal(measure.idealWidth(), measure.size().height());
    const QMargins margins = contentsMargins();
    return QSize(int(std::ceil(ideal.width())) + margins.left() + margins.right(),
                 int(std::ceil(ideal.height())) + margins.top() + margins.bottom());
}

// A layout may squeeze the field to any width, but not below the height of its unwrapped text.
QSize DSClickableURLTextField::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void DSClickableURLTextField::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    document_.setTextWidth(textRect().width());
}

void DSClickableURLTextField::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Moves the painter's origin to the document's origin; urlAt subtracts the same offset from
    // the pointer's position.
    painter.translate(textRect().topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // The document layout draws with the Text role, so that role is given the label colour,
    // WindowText, in its active or disabled shade.
    context.palette.setColor(
        QPalette::Text, palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    context.clip = QRectF(QPointF(0, 0), QSizeF(textRect().size()));
    painter.setClipRect(context.clip);
    document_.documentLayout()->draw(&painter, context);
}

// Sets the flag that urlAt depends on. Nothing here clears it, so it outlasts a change of text,
// hiding and disabling.
void DSClickableURLTextField::layOutLinks() {
    if (linksLaidOut_ || !isVisible() || !isEnabled() || document_.isEmpty()) return;
    linksLaidOut_ = true;
}

QUrl DSClickableURLTextField::urlAt(QPoint point) const {
    if (!linksLaidOut_ || document_.isEmpty() || !textRect().contains(point)) return {};
    // The layout expects document coordinates: with the text area at (2, 4), the field point (12,
    // 9) is looked up as (10, 5).
    const QString href = document_.documentLayout()->anchorAt(QPointF(point - textRect().topLeft()));
    if (href.isEmpty()) return {};
    // A link given as text becomes the address it names.
    return QUrl(href);
}

void DSClickableURLTextField::resetCursor(QPoint point) {
    if (!isEnabled() || document_.isEmpty()) {
        unsetCursor();
        return;
    }
    // Has to come before urlAt, which finds no link while the flag is unset. The early return
    // above keeps a field that is disabled or empty from setting it.
    layOutLinks();
    if (!urlAt(point).isEmpty() && rect().contains(point))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

void DSClickableURLTextField::mouseMoveEvent(QMouseEvent* event) {
    resetCursor(event->position().toPoint());
    QFrame::mouseMoveEvent(event);
}

void DSClickableURLTextField::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The field already counts as visible here, so text that was set before it was shown gets its
    // links now.
    resetCursor(mapFromGlobal(QCursor::pos()));
}

void DSClickableURLTextField::leaveEvent(QEvent* event) {
    unsetCursor();
    QFrame::leaveEvent(event);
}

void DSClickableURLTextField::changeEvent(QEvent* event) {
    // Disabling drops the pointing hand under a resting pointer, and enabling brings it back
    // without a move.
    if (event->type() == QEvent::EnabledChange) resetCursor(mapFromGlobal(QCursor::pos()));
    if (event->type() == QEvent::FontChange) document_.setDefaultFont(font());
    QFrame::changeEvent(event);
}

void DSClickableURLTextField::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
    // Empty when the press misses every link, so the release then opens nothing. The base class is
    // not called for the left button, which keeps the press from going on to the parent.
    clickedURL_ = urlAt(event->position().toPoint());
}

void DSClickableURLTextField::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QFrame::mouseReleaseEvent(event);
    const QUrl url = urlAt(event->position().toPoint());
    if (!url.isEmpty() && url == clickedURL_ && isEnabled()) openLink(url);
    // Cleared on each left release, so an old press cannot pair with a later one.
    clickedURL_.clear();
    QFrame::mouseReleaseEvent(event);
}

void DSClickableURLTextField::openLink(const QUrl& url) {
    if (delegate_ && delegate_->openLink(url.toString().toStdString())) return;
    QDesktopServices::openUrl(url);
}

bool DSClickableURLTextField::event(QEvent* event) {
    // Qt gives a disabled widget no context menu; this field still offers
    // "Copy URL" on a link then.
    if (event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        showMenu(menuEvent->pos(), menuEvent->globalPos());
        return true;
    }
    return QFrame::event(event);
}

std::unique_ptr<QMenu> DSClickableURLTextField::menuAt(QPoint point) {
    const QUrl url = urlAt(point);
    if (!canCopyURLs_ || url.isEmpty()) return nullptr;
    const QString title = QString::fromStdString(groundwork::BRVLocalizedCopyURLMenuItemTitle.str());
    auto menu = std::make_unique<QMenu>(title, this);
    menu->setObjectName("copyURLMenu");
    QAction* copy = menu->addAction(title);
    // The address is captured by value, so the action copies the link that was clicked even if the
    // text changes while the menu is open.
    QObject::connect(copy, &QAction::triggered, this, [url] { copyURL(url); });
    return menu;
}

void DSClickableURLTextField::showMenu(QPoint point, QPoint global) {
    std::unique_ptr<QMenu> menu = menuAt(point);
    if (!menu) return;
    // From here the menu deletes itself on closing, or goes with the field, its parent, if that is
    // destroyed first.
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    // Shown without a loop of its own: the choice arrives through the action.
    shown->popup(global);
}

void DSClickableURLTextField::copyURL(const QUrl& url) {
    auto* data = new QMimeData;
    data->setUrls({url});
    // The encoded form keeps the pasted text in one piece, with a space written as %20. The
    // clipboard takes ownership of the data object.
    data->setText(url.toString(QUrl::FullyEncoded));
    QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace brivaro
