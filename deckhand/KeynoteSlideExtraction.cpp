/*
 * Sends a deck's extraction through two calls to the program, with a file monitor between them.
 * The first call opens the deck, writes its text and starts the image export; the second, sent by
 * the finish function, closes it. Both share one holder for the document, so they must run in the
 * order sent. The export and the monitor must be given the same slide folder, or the monitor waits
 * for images that land elsewhere.
 */
#include "deckhand/KeynoteSlideExtraction.h"

#include <set>

#include <QUuid>

#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "deckhand/DirectoryHandle.h"
#include "deckhand/KeynoteCaptureInputChecks.h"
#include "deckhand/KeynoteCaptureService.h"
#include "deckhand/KeynoteTextExtractor.h"

namespace keynote {

namespace {

using groundwork::BRVLog;
namespace fs = std::filesystem;

// removeLeftoverWorkingFolders only takes folders whose name passes isCanonicalUUID, so a change
// to this form must still pass that check.
std::string newUpperCaseUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString(); }

}  // namespace

// The wanted names go into a set, so a name given twice is waited for once.
std::shared_ptr<KeynoteCaptureSlideImageFileMonitor> KeynoteSlideExtraction::begin(
    const Environment& environment, const std::vector<std::string>& slideFileNames, const std::string& deckPath,
    std::function<void()>* finish, brv::Error* error) {
    fs::path presentationFolder = fs::path(deckPath).parent_path();
    // A fresh folder for each request keeps the images of two extractions of the same deck apart.
    fs::path workingFolder = environment.workingFolder / newUpperCaseUUID();
    // On failure nothing has been asked of the program yet and *finish is left as the caller
    // passed it.
    if (!KeynoteCaptureService::createDirectoryIfNeededAtFilePath(workingFolder, error)) {
        BRVLog("Failed to create working directory: %s", workingFolder.c_str());
        return nullptr;
    }
    fs::path slideFolder = workingFolder / "slide";
    // Opened, read and exported by calls in order, then closed by a call
    // after them: only those calls touch it.
    auto document = std::make_shared<std::shared_ptr<brv::scripting::Document>>();
    // Paths and the document holder are captured by value, as begin() may have returned when this
    // runs. The bridge and workspace are references and must outlive the call.
    environment.calls.tell([&bridge = environment.bridge, &workspace = environment.workspace, document, deckPath,
                            presentationFolder, slideFolder] {
        // An object of its own: a watched copy's polling keeps its own object and time-out.
        std::shared_ptr<brv::scripting::Application> keynote = KeynoteTextExtractor::keynoteApplication(bridge);
        // Set before the first request, so that a failure to open the deck is logged too.
        keynote->setFailureHandler(&KeynoteProgramCalls::logScriptingFailure);
        workspace.openFile(deckPath, "Keynote");
        *document = keynote->open(deckPath);
        BRVLog("Starting export of text...");
        // The folder's name serves as the document ID: a deck at /decks/A/talk.key gets its text
        // in /decks/A/A.key.text.xml.
        extractTextFromKeynoteDocument(bridge, *document, presentationFolder, presentationFolder.filename().string());
        KeynoteProgramCalls::beginExportOfSlideImages(*document, slideFolder);
    });
    *finish = [calls = environment.calls, document, workingFolder] {
        calls.tell([document] {
            if (*document) (*document)->close(brv::scripting::SaveOption::Ask);
        });
        // An error is dropped here: a folder that cannot be removed stays until the clean-up at a
        // later start.
        std::error_code ec;
        fs::remove_all(workingFolder, ec);
    };
    // The monitor waits for the images from now, as the export begins.
    return KeynoteCaptureSlideImageFileMonitor::create(
        std::set<std::string>(slideFileNames.begin(), slideFileNames.end()), slideFolder, presentationFolder,
        environment.clock, environment.mainQueue);
}

void KeynoteSlideExtraction::extractTextFromKeynoteDocument(brv::scripting::ScriptingBridge& bridge,
                                                            const std::shared_ptr<brv::scripting::Document>& document,
                                                            const fs::path& toTargetDirectory,
                                                            const std::string& documentID) {
    // Without a document no file is written, and one from an earlier extraction stays as it is.
    if (!document) return;
    KeynoteTextExtractor extractor(bridge, document);
    const std::string name = documentID + ".key.text.xml";
    int failure = 0;
    DirectoryHandle target = DirectoryHandle::open(toTargetDirectory, DirectoryHandle::Missing::Fail, &failure);
    // The text is built only once the folder is open, so a missing folder costs no questions to
    // the program.
    if (target.isOpen()) failure = target.replaceFile(name, extractor.xmlData());
    if (failure != 0)
        BRVLog("Could not write the text file %s: %s", (toTargetDirectory / name).c_str(),
               brv::systemText(failure).c_str());
}

void KeynoteSlideExtraction::removeLeftoverWorkingFolders(const fs::path& workingFolder) {
    std::error_code ec;
    // With an error code passed, a folder that is missing or cannot be opened gives an empty loop.
    for (const auto& entry : fs::directory_iterator(workingFolder, ec)) {
        // Each is named after a recording or an extraction; "temp" and
        // anything else stay.
        if (!isCanonicalUUID(entry.path().filename().string())) continue;
        // Each entry has its own error code, so one folder that cannot be removed does not stop
        // the rest.
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (!removal) BRVLog("Removed the working folder a past run left: %s", entry.path().c_str());
    }
}

}  // namespace keynote
