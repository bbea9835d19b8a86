#pragma once

// The service's error domain and its codes. Codes 5 and 6 carry no
// description.

#include <string>

#include "base/Error.h"

namespace keynote {

enum KeynoteCaptureServiceErrorCode : long {
    capturePathNotADirectory = 1,
    missingCaptureInput = 2,
    keynoteSaveFailure = 3,
    directoryCreationFailure = 4,
    slideImagesMissing = 5,
    keynoteStoppedWhileSaving = 6,
    // The caller named a folder the service does not write into.
    captureDirectoryRefused = 7,
};

brv::Error capturePathNotADirectoryError(const std::string& path);
brv::Error missingFileURLError();
brv::Error missingRecordingIDError();
brv::Error keynoteSaveFailureError();
brv::Error directoryCreationFailureError();
brv::Error slideImagesMissingError();
brv::Error keynoteStoppedWhileSavingError();
// `problem` says what is wrong with `path`.
brv::Error captureDirectoryRefusedError(const std::string& path, const std::string& problem);

}  // namespace keynote
