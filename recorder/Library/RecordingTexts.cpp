/*
 * Fills one shared set of display texts from the main bundle's string table at the first call and
 * returns that same set afterwards.
 */
#include "recorder/Library/RecordingTexts.h"

#include "base/Bundle.h"

namespace recorder {

const RecordingTexts& RecordingTexts::shared() {
    // A local static is initialized once, even when threads arrive together, so the lookups are
    // not repeated.
    static const RecordingTexts texts = [] {
        auto l = [](const char* key) { return brv::Bundle::main().localizedString(key); };
        RecordingTexts t;
        t.preparing = l("Saving Keynote document");
        t.offline = l("Offline Recording");
        t.paused = l("Upload Paused");
        t.postProcessing = l("Post-Processing");
        t.sendingManifest = l("Uploading (Sending Manifest)");
        t.needsSignIn = l("Log in to %1$@ to upload");
        t.restarted = l("We found a problem. Trying again.");
        // Kept as an unfilled format: by printf rules 12.5 gives "Uploading (12.50%)", the doubled
        // percent sign printing one.
        t.uploading = l("Uploading (%1$1.2f%%)");
        t.uploaded = l("Uploaded");
        t.completed = l("Completed");
        t.errorWithoutText = l("Error: Unknown");
        t.lengthWhileRecording = l("Recording %1$@");
        t.lengthWhilePaused = l("Paused %1$@");
        t.lengthWhenStopped = l("Stopped %1$@");
        t.viewerLinkTitle = l("View Online");
        t.shareLinkTitle = l("Share");
        t.editLinkTitle = l("Edit");
        t.none = l("None");
        return t;
    }();
    return texts;
}

}  // namespace recorder
