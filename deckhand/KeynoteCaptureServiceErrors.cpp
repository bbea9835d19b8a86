/*
 * Builds the service's errors, all in one domain. Those with a text go through described(), which
 * localizes it; the others are made from domain and code alone.
 */
#include "deckhand/KeynoteCaptureServiceErrors.h"

#include "base/Bundle.h"
#include "deckhand/KeynoteCaptureConstants.h"

namespace keynote {

namespace {

// The English text is what localizedString looks up, so rewording it also changes the lookup.
brv::Error described(long code, const char* english, brv::Error::Details details = {}) {
    // Looked up once per text: the table does not change while the process runs.
    return brv::Error(KeynoteCaptureServiceErrorDomain, code, brv::Bundle::main().localizedString(english),
                      std::nullopt, std::move(details));
}

}  // namespace

brv::Error capturePathNotADirectoryError(const std::string& path) {
    // The path goes into the details and not the text, which stays constant and can be looked up.
    return described(capturePathNotADirectory, "File, rather than a directory, exists at specified capture directory",
                     {{"NSFilePath", path}});
}

brv::Error missingFileURLError() {
    return described(missingCaptureInput,
                     "Requested to start capturing with a nil file URL for the content capture directory.");
}

brv::Error missingRecordingIDError() {
    // Shares its code with missingFileURLError(), so only the text tells the two apart.
    return described(missingCaptureInput,
                     "Requested to start capturing with a nil recording ID for the working directory.");
}

brv::Error keynoteSaveFailureError() {
    return described(keynoteSaveFailure, "Keynote document could not be saved as to the content capture directory.");
}

brv::Error directoryCreationFailureError() {
    return described(directoryCreationFailure, "Unable to create directory, file path is nil.");
}

brv::Error slideImagesMissingError() { return brv::Error(KeynoteCaptureServiceErrorDomain, slideImagesMissing); }

brv::Error keynoteStoppedWhileSavingError() {
    return brv::Error(KeynoteCaptureServiceErrorDomain, keynoteStoppedWhileSaving);
}

// The text stays general; `problem` travels in the details exactly as given, without passing
// through localizedString.
brv::Error captureDirectoryRefusedError(const std::string& path, const std::string& problem) {
    return described(captureDirectoryRefused, "The content capture directory was refused.",
                     {{"NSFilePath", path}, {"NSLocalizedFailureReason", problem}});
}

}  // namespace keynote
