#pragma once

// The folder picker's search field, laid over the folder button while the
// picker shows. Like a search field it empties itself on Escape; what
// Escape, the arrows and Return mean for the picker is its controller's
// decision, asked before the field sees the key.

#include <QLineEdit>

namespace brivaro {

class BRVFolderPickerSearchField : public QLineEdit {
public:
    explicit BRVFolderPickerSearchField(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace brivaro
