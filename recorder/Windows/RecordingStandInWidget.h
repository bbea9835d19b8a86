#pragma once

// The recording view until the real one is built: its title and the folder
// the next recording goes to.

#include <QWidget>

#include "recorder/App/RecordingStandInView.h"

class QLabel;

namespace brivaro {

class RecordingStandInWidget final : public QWidget, public app::RecordingStandInView {
public:
    explicit RecordingStandInWidget(QWidget* parent = nullptr);
    void showFolder(const std::string& name) override;

private:
    QLabel* folderLabel_;
};

}  // namespace brivaro
