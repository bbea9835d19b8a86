#pragma once

// Extraction of a saved deck's slides on request: the program opens the
// deck, its text file is written beside it, and its slides are exported as
// images into a working folder of the extraction's own in the cache, where a
// slide image monitor waits for the wanted ones and moves them beside the
// deck. The working folder goes once the monitor has finished; one that a
// killed run left behind goes at the next start of the service.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "deckhand/KeynoteCaptureSlideImageFileMonitor.h"
#include "deckhand/KeynoteProgramCalls.h"
#include "scripting/Scripting.h"

namespace keynote {

class KeynoteSlideExtraction {
public:
    struct Environment {
        brv::scripting::ScriptingBridge& bridge;
        brv::scripting::Workspace& workspace;
        brv::Clock& clock;
        brv::dispatch::Queue& mainQueue;
        KeynoteProgramCalls calls;
        // The cache that holds the working folders.
        std::filesystem::path workingFolder;
    };

    // Main queue. Has the program open the deck at `deckPath`, write its text
    // and export its slides, and returns the monitor (not yet started) that
    // waits for the images named; `*finish`, to run once the monitor has
    // finished (any thread), closes the deck and removes the working folder.
    // None, with the error in *error, when the working folder cannot be made.
    static std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> begin(const Environment& environment,
                                                                      const std::vector<std::string>& slideFileNames,
                                                                      const std::string& deckPath,
                                                                      std::function<void()>* finish, brv::Error* error);

    // Where calls to the program run: writes the text file of `document`,
    // named after `documentID`, into `toTargetDirectory`.
    static void extractTextFromKeynoteDocument(brv::scripting::ScriptingBridge& bridge,
                                               const std::shared_ptr<brv::scripting::Document>& document,
                                               const std::filesystem::path& toTargetDirectory,
                                               const std::string& documentID);

    // The working folders of extractions and recordings that a run ended
    // before it could remove them. Only at start-up, before any capture
    // object exists: they belong to no one then.
    static void removeLeftoverWorkingFolders(const std::filesystem::path& workingFolder);
};

}  // namespace keynote
