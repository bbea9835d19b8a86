#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace recorder {
class Recording;
}

namespace brivaro::app {

// The preview of the selected recording as the controller decides it: the
// preview file of the primary stream and of the first two secondary streams
// (segments 0, 1 and 2 of the chooser), and the segment shown.
struct PreviewChoice {
    std::array<std::optional<std::string>, 3> paths;
    // None: the player view is hidden.
    std::optional<int> selected;
    bool operator==(const PreviewChoice&) const = default;
};

// The Manage Recordings view as its controller drives it. It draws what it is
// told and forwards the user's input to the controller; it decides nothing.
// Main queue only.
class RecordingsView {
public:
    virtual ~RecordingsView() = default;

    // The listed recordings, newest first. The view follows each record's
    // display values itself until the next call.
    virtual void showRecordings(const std::vector<recorder::Recording*>& recordings) = 0;
    // Selects the row and scrolls it into view; none clears the selection.
    virtual void selectRow(std::optional<std::size_t> row) = 0;
    // Segment 0 of the action control.
    virtual void showActionButton(const std::string& label, bool enabled) = 0;
    // Segment 0 (Upload) of the upload control.
    virtual void setUploadButtonEnabled(bool enabled) = 0;
    // The session chooser and its upload control, or the action control.
    virtual void setSessionChooserVisible(bool visible) = 0;
    // Which status label shows, and the signed-in one's text.
    virtual void showSignedIn(bool signedIn, const std::string& signedInText) = 0;
    // Shown while the list is empty: the text, then, when there is one, the
    // site's link after a blank.
    virtual void showNoRecordingsMessage(const std::string& text, const std::optional<std::string>& link) = 0;
    // Makes the players for the paths given (the primary one at 0.5 s) and
    // shows the selected one.
    virtual void showPreview(const PreviewChoice& choice) = 0;
    // Drops the player the preview shows.
    virtual void clearPreviewPlayer() = 0;
};

}  // namespace brivaro::app
