/*
 * Copies a recording's ids, its endpoint and the files of its streams into a job record for the
 * legacy daemon, with the files of the streams following one another in a single flat list.
 */
#include "recorder/Library/BRVRemoteUploadJobAdditions.h"

#include "recorder/Library/FileUpload.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/Stream.h"
#include "recorder/Library/Utility.h"

namespace recorder {

liftwell::BRVRemoteUploadJob jobFromRecording(const Recording& recording, bool validateLocalFiles) {
    liftwell::BRVRemoteUploadJob job;
    job.setJobID(recording.Guid());
    job.setSessionID(recording.SessionID());
    // An absent or empty endpoint is not passed on, so the job keeps the server URL it was
    // constructed with.
    if (recording.uploadEndpoint() && !recording.uploadEndpoint()->empty())
        job.setServerURL(recording.uploadEndpoint());
    job.setRestarting(false);
    for (const Stream* stream : recording.Streams()) {
        for (const FileUpload* file : stream->Files()) {
            // A rejected file is left out and the job is still built, so its list can be empty.
            if (validateLocalFiles && !fileIsValidUploadFile(file->localPath().value_or(""), nullptr)) continue;
            job.fileList().push_back(jobFileFromFileUpload(*file));
        }
    }
    return job;
}

liftwell::BRVRemoteUploadFile jobFileFromFileUpload(const FileUpload& fileUpload) {
    liftwell::BRVRemoteUploadFile file;
    file.setLocalPath(fileUpload.localPath().value_or(""));
    file.setRemotePath(fileUpload.remotePath().value_or(""));
    return file;
}

}  // namespace recorder
