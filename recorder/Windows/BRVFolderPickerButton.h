#pragma once

// The session chooser's folder button: one title, the folder chosen now or
// "Offline Recording" in dark grey, with a pull-down arrow. Pressing it never
// opens a menu: it sends clicked(), queued on the main queue, and the chooser
// opens or closes the folder picker over it.

#include <QPushButton>

#include <string>

namespace brivaro {

class BRVFolderPickerButton : public QPushButton {
public:
    explicit BRVFolderPickerButton(QWidget* parent = nullptr);

    void showFolderWithName(const std::string& name);
    void showOfflineRecording();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace brivaro
