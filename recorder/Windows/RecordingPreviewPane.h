#pragma once

#include <QWidget>

#include <array>
#include <functional>
#include <memory>

#include "recorder/App/RecordingsView.h"

class QMediaPlayer;
class QToolButton;
class QVideoWidget;

namespace brivaro {

// The preview of the selected recording: a player for each preview file the
// controller names, a chooser of three segments (primary, secondary 1,
// secondary 2) and the video view that shows the chosen player. Draws only;
// a segment click goes to `segmentClicked`.
class RecordingPreviewPane final : public QWidget {
public:
    explicit RecordingPreviewPane(QWidget* parent = nullptr);
    ~RecordingPreviewPane() override;

    void show(const app::PreviewChoice& choice);
    // Takes the player out of the video view.
    void clearPlayer();

    std::function<void(int segment)> segmentClicked;

private:
    void makePlayers(const app::PreviewChoice& choice);

    app::PreviewChoice shown_;
    std::array<QToolButton*, 3> segments_{};
    std::array<std::unique_ptr<QMediaPlayer>, 3> players_;
    QVideoWidget* video_ = nullptr;
};

}  // namespace brivaro
