/*
 * Builds a second recording from an existing one: the timing fields are carried over, everything
 * that ties the source to a server session or an earlier fault is cleared, and streams and
 * segments are cloned onto the new record. Streams are cloned one by one, and the first failure
 * undoes the whole copy before the error is returned.
 */
#include "recorder/App/RecordingCopier.h"

#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingState.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

using recorder::Recording;

Recording* RecordingCopier::copyRecording(Recording& source, recorder::RecordingStore& store,
                                          brv::UserDefaults& settings, brv::Error* error) {
    Recording* copy = Recording::insertInManagedObjectContext(store);
    copy->setStartTime(source.StartTime());
    copy->setEndTime(source.EndTime());
    copy->setLength(source.Length());
    copy->setTimeOffset(source.TimeOffset());
    copy->setState(recorder::BRVRecordingStateReadyToUpload);
    copy->setSessionGroupID(std::nullopt);
    copy->setSessionGroupName(std::nullopt);
    copy->setSessionID(std::nullopt);
    copy->setServer(std::nullopt);
    copy->setFaultString(std::nullopt);
    copy->setServerStatus(std::nullopt);
    copy->setViewerUrl(std::nullopt);
    // The name is a positional argument, so a translation may place it anywhere; in English
    // "Lecture" becomes "Lecture (Copy)".
    copy->setSessionName(groundwork::fillLocalizedFormat(brv::Bundle::main().localizedString("%1$@ (Copy)"),
                                                         {source.SessionName().value_or("")}));
    copy->setIsFinalized(false);
    copy->setIsViewable(false);
    copy->setFaultType(recorder::BRVRecordingFaultTypeNone);
    // The folder comes from the current settings, not from the source, so the two recordings may
    // lie in different places.
    copy->setLocalFolder(settings.stringForKey(brivaro::settingkeys::kRecordingFolder));

    std::string guid = copy->Guid().value_or("");
    for (recorder::Stream* stream : source.Streams()) {
        brv::Error streamError;
        recorder::Stream* clone = stream->cloneWithNewRecordingGuid(guid, &streamError);
        if (!clone) {
            groundwork::BRVLog("Failed to copy recording %s: %s", source.Guid().value_or("").c_str(),
                               streamError.message().c_str());
            // A half copy would list as a recording whose files are missing.
            copy->deleteFiles();
            // The files went first, while the record that leads to them still existed; saving then
            // makes the removal last.
            store.deleteObject(copy);
            store.saveManagedObjects();
            brv::assignError(error, streamError);
            return nullptr;
        }
        copy->addStreamsObject(clone);
    }
    // Cloning a segment reports no error, so no undo is needed past this point.
    for (recorder::Segment* segment : source.Segments()) copy->addSegmentsObject(segment->clone());
    store.saveManagedObjects();
    return copy;
}

}  // namespace brivaro::app
