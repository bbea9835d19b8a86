/*
 * Carries a view's selection across a reload as bare row and column numbers, because model indexes
 * may not survive the reload.
 */
#include "recorder/Windows/BRVTableViewAdditions.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QItemSelectionModel>

#include <set>

namespace brivaro {

void reloadDataPreservingSelection(QAbstractItemView& view, const std::function<void()>& reload) {
    std::set<int> rows;
    std::set<int> columns;
    // Only rows and columns selected in full are found here; single selected cells are not
    // remembered.
    if (QItemSelectionModel* selection = view.selectionModel()) {
        for (const QModelIndex& index : selection->selectedRows()) rows.insert(index.row());
        for (const QModelIndex& index : selection->selectedColumns()) columns.insert(index.column());
    }
    reload();
    // Fetched again, since the reload may have given the view another model and selection model.
    QItemSelectionModel* selection = view.selectionModel();
    QAbstractItemModel* model = view.model();
    if (!selection || !model) return;
    selection->clearSelection();
    for (int column : columns) {
        if (column < model->columnCount())
            selection->select(model->index(0, column), QItemSelectionModel::Select | QItemSelectionModel::Columns);
    }
    // Rows 2 and 7 saved against five remaining rows bring back row 2 alone.
    for (int row : rows) {
        if (row < model->rowCount())
            selection->select(model->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

}  // namespace brivaro
