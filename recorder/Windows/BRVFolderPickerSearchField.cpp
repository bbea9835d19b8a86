/*
 * A line edit with a hint and a clear button that spends Escape on emptying itself as long as it
 * holds text.
 */
#include "recorder/Windows/BRVFolderPickerSearchField.h"

#include <QKeyEvent>

#include "recorder/Windows/Localized.h"

namespace brivaro {

BRVFolderPickerSearchField::BRVFolderPickerSearchField(QWidget* parent) : QLineEdit(parent) {
    setObjectName("folderPickerSearchField");
    setPlaceholderText(localized("Choose a folder or start typing to search"));
    setClearButtonEnabled(true);
}

void BRVFolderPickerSearchField::keyPressEvent(QKeyEvent* event) {
    // In an empty field Escape takes the line edit's ordinary path.
    if (event->key() == Qt::Key_Escape && !text().isEmpty()) {
        clear();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

}  // namespace brivaro
