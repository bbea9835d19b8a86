#pragma once

#include <optional>
#include <string>

#include "base/Error.h"
#include "xml/XMLElement.h"

namespace recorder {

class Recording;

// The manifest file of a recording: its Guid with the extension "xml" in the
// recording folder.
std::string manifestPathForRecording(Recording& recording);

// The manifest's bytes as the XML writer lays them out: a declaration with
// version "1.0" and encoding "UTF-8", no indentation. Nothing when the writer
// refuses a name or text.
std::optional<std::string> serializedManifest(const brv::xml::XMLElement& root);

// Builds the unvalidated manifest and puts it in place atomically (a reader
// sees the old file or the whole new one). When it cannot be written the
// recording is marked failed (State 9, FaultType 1, the reason in
// FaultString) so that it is not handed on for upload, and false returns with
// *error.
bool writeManifest(Recording& recording, bool shouldEnableNewUploadApi, brv::Error* error = nullptr);

}  // namespace recorder
