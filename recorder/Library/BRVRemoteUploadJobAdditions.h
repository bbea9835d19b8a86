#pragma once

// The legacy daemon's job records made from the library's entities: what a
// recording hands to Liftwell.

#include "recorder/Liftwell/BRVRemoteUploadJob.h"

namespace recorder {

class FileUpload;
class Recording;

// The recording's Guid as id, its session id, its upload endpoint as server
// URL, and one file record per file upload of every stream; with validation,
// only files that exist and are not empty. The state is the caller's to set;
// restarting is false.
liftwell::BRVRemoteUploadJob jobFromRecording(const Recording& recording, bool validateLocalFiles);
// Its local path and upload name.
liftwell::BRVRemoteUploadFile jobFileFromFileUpload(const FileUpload& fileUpload);

}  // namespace recorder
