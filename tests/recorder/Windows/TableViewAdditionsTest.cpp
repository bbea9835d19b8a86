// A reload that keeps the selection: rows and columns selected before are
// selected after, by number, as far as they still exist, and nothing the
// reload selected by itself survives.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QStandardItemModel>
#include <QTableView>

#include <set>

#include "recorder/Windows/BRVTableViewAdditions.h"

using namespace brivaro;

namespace {

// Checks reloadDataPreservingSelection by selecting rows or columns in a 5 by 3 table, refilling
// the model inside the reload callback and comparing what is selected afterwards. The refill
// starts with clear(), which resets the model and with it the selection, so whatever is selected
// at the end was put back by number. The two helpers below turn the view's selection into sets,
// which makes the order of selection irrelevant.
void fill(QStandardItemModel& model, int rows, int columns, const QString& tag) {
    model.clear();
    model.setRowCount(rows);
    model.setColumnCount(columns);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            model.setItem(r, c, new QStandardItem(QString("%1 %2,%3").arg(tag).arg(r).arg(c)));
}

// selectedRows() reports a row only when all its columns are selected, so a single selected cell
// does not appear here.
std::set<int> selectedRows(const QTableView& view) {
    std::set<int> rows;
    for (const QModelIndex& index : view.selectionModel()->selectedRows()) rows.insert(index.row());
    return rows;
}

std::set<int> selectedColumns(const QTableView& view) {
    std::set<int> columns;
    for (const QModelIndex& index : view.selectionModel()->selectedColumns()) columns.insert(index.column());
    return columns;
}

TEST(TableViewAdditionsTest, ReloadKeepsSelectedRowsAndColumnsThatStillExist) {
    struct Row {
        const char* name;
        std::set<int> rows;
        std::set<int> columns;
        int rowsAfter;
        int columnsAfter;
        std::set<int> expectedRows;
        std::set<int> expectedColumns;
    };
    // In "fewer rows", rows 1 and 4 are selected and 3 rows remain, numbered 0 to 2, so only 1
    // comes back. In "column gone", column 2 is lost because only 0 and 1 are left.
    const Row cases[] = {
        {"same size", {1, 3}, {}, 5, 3, {1, 3}, {}}, {"fewer rows", {1, 4}, {}, 3, 3, {1}, {}},
        {"a column", {}, {2}, 5, 3, {}, {2}},        {"column gone", {}, {2}, 5, 2, {}, {}},
        {"nothing selected", {}, {}, 5, 3, {}, {}},
    };
    for (const Row& row : cases) {
        SCOPED_TRACE(row.name);
        QStandardItemModel model;
        fill(model, 5, 3, "before");
        QTableView view;
        view.setModel(&model);
        view.setSelectionMode(QAbstractItemView::MultiSelection);
        for (int r : row.rows)
            view.selectionModel()->select(model.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        for (int c : row.columns)
            view.selectionModel()->select(model.index(0, c),
                                          QItemSelectionModel::Select | QItemSelectionModel::Columns);
        reloadDataPreservingSelection(view, [&] {
            fill(model, row.rowsAfter, row.columnsAfter, "after");
            // Whatever the reload leaves selected is replaced.
            view.selectionModel()->select(model.index(0, 0), QItemSelectionModel::Select);
        });
        EXPECT_EQ(selectedRows(view), row.expectedRows);
        EXPECT_EQ(selectedColumns(view), row.expectedColumns);
        // The callback selects the single cell 0,0, which is neither a full row nor a full column
        // and would slip past both sets. Only the list of indexes shows whether it was removed.
        if (row.expectedRows.empty() && row.expectedColumns.empty())
            EXPECT_TRUE(view.selectionModel()->selectedIndexes().isEmpty());
    }
}

}  // namespace
