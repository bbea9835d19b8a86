#pragma once

#include <QAbstractTableModel>

#include <vector>

namespace recorder {
class Recording;
}

namespace brivaro {

// The Manage Recordings list: Session, Date, Length and Status of each
// recording, read from the record when the table asks. Each row follows its
// record and tells the table when that row changed, so a status change
// redraws one row and keeps the selection. Main thread only.
class RecordingsTableModel final : public QAbstractTableModel {
public:
    explicit RecordingsTableModel(QObject* parent = nullptr);
    ~RecordingsTableModel() override;

    void setRecordings(const std::vector<recorder::Recording*>& recordings);
    recorder::Recording* recordingAt(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void stopFollowing();

    std::vector<recorder::Recording*> recordings_;
    std::vector<std::vector<int>> tokens_;
};

}  // namespace brivaro
