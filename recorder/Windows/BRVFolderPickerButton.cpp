#include "recorder/Windows/BRVFolderPickerButton.h"

#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <QStyleOption>
#include <QStylePainter>

#include "dispatch/Dispatch.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {

BRVFolderPickerButton::BRVFolderPickerButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("folderPickerButton");
    setStyleSheet("text-align: left; padding-left: 6px;");
}

void BRVFolderPickerButton::showFolderWithName(const std::string& name) {
    setPalette(QPalette());
    setText(QString::fromStdString(name));
}

void BRVFolderPickerButton::showOfflineRecording() {
    QPalette palette;
    palette.setColor(QPalette::ButtonText, Qt::darkGray);
    setPalette(palette);
    setText(localized("Offline Recording"));
}

void BRVFolderPickerButton::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!isEnabled() || event->button() != Qt::LeftButton) return;
    // The action opens a window over this button: not from inside its own press.
    brv::dispatch::mainQueue().async([button = QPointer<BRVFolderPickerButton>(this)] {
        if (button) emit button->clicked();
    });
}

void BRVFolderPickerButton::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void BRVFolderPickerButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    // The arrow of a pull-down, in the square at the right end that the picker leaves free.
    QStylePainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const int side = height() / 2;
    option.rect = QRect(width() - height() + (height() - side) / 2, (height() - side) / 2, side, side);
    painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, option);
}

}  // namespace brivaro
