// A recording's PowerPoint stream with a copy of its deck: the stream the
// upload clients' tests add beside the camera.
#pragma once

#include <fstream>
#include <string>

#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"

namespace recorder::test {

// The deck's copy, 2000 bytes in `folder`, goes to destination 1 under a
// remote path of its own.
inline void addPowerPointCopy(RecordingStore& store, Recording& recording, const std::string& folder) {
    auto* deck = Stream::insertInManagedObjectContext(store);
    deck->setType("PowerPoint");
    deck->setTag("PPT");
    recording.addStreamsObject(deck);
    auto* copy = FileUpload::insertInManagedObjectContext(store);
    copy->setLocalPath(folder + "/" + *deck->Guid() + ".ppt");
    copy->setRemotePath(*deck->Guid() + "_ET/" + *deck->Guid() + ".ppt");
    copy->setDestination(1);
    deck->addFilesObject(copy);
    std::ofstream(*copy->localPath()) << std::string(2000, 'p');
}

}  // namespace recorder::test
