/*
 * Shows a fixed title and, below it, the folder name last passed to showFolder(); the label stays
 * empty until the first call.
 */
#include "recorder/Windows/RecordingStandInWidget.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

#include "recorder/Windows/Localized.h"

namespace brivaro {

RecordingStandInWidget::RecordingStandInWidget(QWidget* parent) : QWidget(parent), folderLabel_(new QLabel(this)) {
    setObjectName("CreateRecordingView");
    auto* title = new QLabel(localized("Record A Session"), this);
    title->setObjectName("titleLabel");
    QFont font = title->font();
    // Relative to the default font: 10 points become 15.
    font.setPointSizeF(font.pointSizeF() * 1.5);
    title->setFont(font);
    folderLabel_->setObjectName("folderLabel");
    folderLabel_->setAccessibleName("folderLabel");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(folderLabel_);
    // Takes up the spare height, so both labels stay at the top when the window grows.
    layout->addStretch();
    setMinimumSize(420, 240);
}

void RecordingStandInWidget::showFolder(const std::string& name) {
    folderLabel_->setText(QString::fromStdString(name));
}

}  // namespace brivaro
