/*
 * Presents a list of recordings as a read-only table and observes each one, so that a change
 * redraws its row. setRecordings() swaps the whole list and moves the observers with it. The model
 * holds plain pointers and doesn't delete them: a recording must live until the next
 * setRecordings() or the end of the model.
 */
#include "recorder/Windows/RecordingsTableModel.h"

#include <QDateTime>
#include <QLocale>

#include "recorder/Library/Recording.h"
#include "recorder/Windows/Localized.h"

namespace brivaro {
namespace {

// The keys each column's text is read from (DetailedStatus is derived from
// the state, progress and fault keys).
constexpr const char* kFollowedKeys[] = {"SessionName", "StartTime", "Length", "DetailedStatus"};

// A recording without a start time gives an empty cell. The others are shown in local time, in the
// short format of the user's locale.
QString dateText(const recorder::Recording& recording) {
    auto start = recording.StartTime();
    if (!start) return {};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(start->time_since_epoch()).count();
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat);
}

}  // namespace

RecordingsTableModel::RecordingsTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// The observers capture this model, so they must be gone before it is.
RecordingsTableModel::~RecordingsTableModel() { stopFollowing(); }

// tokens_ runs parallel to recordings_, with the tokens of row 2 belonging to recording 2. It must
// therefore run before recordings_ is replaced.
void RecordingsTableModel::stopFollowing() {
    for (std::size_t row = 0; row < recordings_.size(); ++row) {
        for (int token : tokens_[row]) recordings_[row]->removeObserver(token);
    }
    tokens_.clear();
}

void RecordingsTableModel::setRecordings(const std::vector<recorder::Recording*>& recordings) {
    beginResetModel();
    stopFollowing();
    recordings_ = recordings;
    for (std::size_t row = 0; row < recordings_.size(); ++row) {
        std::vector<int> tokens;
        for (const char* key : kFollowedKeys) {
            // The captured row stays right because rows change only in setRecordings(), which
            // removes these observers first. Any followed key refreshes the whole row, columns 0
            // to 3.
            tokens.push_back(recordings_[row]->addObserver(key, [this, row] {
                emit dataChanged(index(static_cast<int>(row), 0), index(static_cast<int>(row), columnCount() - 1));
            }));
        }
        tokens_.push_back(std::move(tokens));
    }
    endResetModel();
}

// Gives null outside the list, also for the row -1 of an invalid index, which data() relies on.
recorder::Recording* RecordingsTableModel::recordingAt(int row) const {
    return row >= 0 && static_cast<std::size_t>(row) < recordings_.size() ? recordings_[row] : nullptr;
}

// A valid parent is a cell, and cells have no children in a flat table.
int RecordingsTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(recordings_.size());
}

int RecordingsTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

QVariant RecordingsTableModel::data(const QModelIndex& index, int role) const {
    const recorder::Recording* recording = recordingAt(index.row());
    if (!recording || role != Qt::DisplayRole) return {};
    switch (index.column()) {
    // A recording without a name shows an empty cell.
    case 0: return QString::fromStdString(recording->SessionName().value_or(""));
    case 1: return dateText(*recording);
    case 2: return QString::fromStdString(recording->RecordingLengthDisplay());
    case 3: return QString::fromStdString(recording->DetailedStatus());
    default: return {};
    }
}

// The sections must keep the same order as the columns in data().
QVariant RecordingsTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return localized("Session");
    case 1: return localized("Date");
    case 2: return localized("Length");
    case 3: return localized("Status");
    default: return {};
    }
}

}  // namespace brivaro
