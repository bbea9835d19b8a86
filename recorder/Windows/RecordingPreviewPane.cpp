/*
 * Keeps up to three media players ready and connects the selected one to a single video view. The
 * buttons, players and file paths share the index 0 to 2. A click only calls segmentClicked; the
 * picture changes when the owner calls show() with a new choice.
 */
#include "recorder/Windows/RecordingPreviewPane.h"

#include <QHBoxLayout>
#include <QMediaPlayer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "recorder/Windows/Localized.h"

namespace brivaro {

RecordingPreviewPane::RecordingPreviewPane(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    video_ = new QVideoWidget(this);
    video_->setObjectName("previewAVPlayerView");
    video_->setMinimumSize(240, 135);
    video_->hide();  // until a player shows in it
    layout->addWidget(video_, 1);

    auto* chooser = new QWidget(this);
    chooser->setObjectName("streamPreviewChooserControl");
    auto* row = new QHBoxLayout(chooser);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const char* titles[] = {"Primary Video", "Secondary 1", "Secondary 2"};
    for (int i = 0; i < 3; ++i) {
        auto* button = new QToolButton(chooser);
        button->setText(localized(titles[i]));
        button->setCheckable(true);
        button->setAutoExclusive(true);
        // Stays disabled until show() finds a player for this segment.
        button->setEnabled(false);
        connect(button, &QToolButton::clicked, this, [this, i] {
            if (segmentClicked) segmentClicked(i);
        });
        segments_[i] = button;
        row->addWidget(button);
    }
    layout->addWidget(chooser, 0, Qt::AlignHCenter);
}

RecordingPreviewPane::~RecordingPreviewPane() = default;

// Drops all old players first, so a segment without a path ends up with a null player.
void RecordingPreviewPane::makePlayers(const app::PreviewChoice& choice) {
    for (auto& player : players_) player.reset();
    for (int i = 0; i < 3; ++i) {
        if (!choice.paths[i]) continue;
        auto player = std::make_unique<QMediaPlayer>();
        player->setSource(QUrl::fromLocalFile(QString::fromStdString(*choice.paths[i])));
        // The first frames of a recording are often black.
        if (i == 0) player->setPosition(500);
        players_[i] = std::move(player);
    }
}

void RecordingPreviewPane::show(const app::PreviewChoice& choice) {
    // Players are rebuilt only when the files change. Switching from segment 0 to 1 of the same
    // recording keeps them and their positions.
    if (choice.paths != shown_.paths) makePlayers(choice);
    shown_ = choice;
    for (int i = 0; i < 3; ++i) {
        // An auto-exclusive button that is checked can't be unchecked by code, so the rule is
        // lifted while the states are set. Otherwise an empty selection would leave the old
        // segment checked.
        segments_[i]->setAutoExclusive(false);
        segments_[i]->setEnabled(players_[i] != nullptr);
        segments_[i]->setChecked(choice.selected == i);
        segments_[i]->setAutoExclusive(true);
    }
    // Every player lets go of the view before the selected one takes it, so two never draw into
    // it.
    for (auto& player : players_)
        if (player) player->setVideoOutput(nullptr);
    // The selection must be 0 to 2. It may name a segment without a file, and the view is then
    // hidden.
    QMediaPlayer* selected = choice.selected ? players_[*choice.selected].get() : nullptr;
    if (selected) selected->setVideoOutput(video_);
    video_->setVisible(selected != nullptr);
}

// The players are kept, so show() with the same paths can connect one again without loading the
// file.
void RecordingPreviewPane::clearPlayer() {
    for (auto& player : players_)
        if (player) player->setVideoOutput(nullptr);
}

}  // namespace brivaro
