#pragma once

// Presentation programs held in the process's memory, for unit tests (and,
// answering on a bus, the programs' stand-in process): the workspace, the
// scripting objects, the window server and the installed copies all at once,
// driven by the test (launch, open a deck, start a show, go to a slide, quit,
// make calls fail, hold back exports and saves).
// Exports and saves write real files, so the code under test finds them on
// disk as it would the program's.

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "scripting/Scripting.h"

namespace brv::scripting {

struct FakeSlideContent {
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> notes;
    bool skipped = false;
    std::vector<TableContent> tables;
    std::vector<std::string> textItems;
};

struct FakeDeck {
    std::string name;
    std::vector<FakeSlideContent> slides;
    // What a save writes into its file.
    std::string bytes = "fake deck";
};

class FakePresentationPrograms final : public Workspace,
                                       public ScriptingBridge,
                                       public WindowServer,
                                       public InstalledApplications {
public:
    FakePresentationPrograms();
    ~FakePresentationPrograms() override;
    FakePresentationPrograms(const FakePresentationPrograms&) = delete;
    FakePresentationPrograms& operator=(const FakePresentationPrograms&) = delete;

    // --- control by the test

    // Starts a copy and returns its instance id. `applicationName` is what
    // openFile() finds it by; a version of none gives a bundle without one.
    std::string launch(const std::string& bundleIdentifier, const std::optional<std::string>& shortVersion,
                       const std::string& applicationName = "Keynote");
    void quit(const std::string& instanceId);
    void changeProcessIdentifier(const std::string& instanceId, int64_t pid);
    int64_t processIdentifier(const std::string& instanceId) const;
    void setPlugin(const std::string& instanceId, const std::string& plugin, const std::optional<std::string>& version);

    // A deck that open() finds at `path`.
    void placeDeckFile(const std::string& path, FakeDeck deck);
    // Opens a deck in the copy as its front document; returns the document id.
    std::string openDeck(const std::string& instanceId, FakeDeck deck, const std::optional<std::string>& file);
    void startShow(const std::string& instanceId);
    void goToSlide(const std::string& instanceId, int64_t slideNumber);
    void endShow(const std::string& instanceId);

    void setHasPlayingProperty(const std::string& instanceId, bool has);
    // Every call to the copy fails with this error (none: calls work again).
    void setCallFailure(const std::string& instanceId, std::optional<Error> failure);
    // False: exports are accepted but write nothing.
    void setExportsWritten(const std::string& instanceId, bool written);
    // Exports name their files ".jpeg" instead of ".jpg".
    void setExportsUseJpegExtension(const std::string& instanceId, bool jpeg);
    // False: saves are accepted but write nothing (the file stays as it was).
    void setSavesWritten(const std::string& instanceId, bool written);
    // False: open() gives no document.
    void setOpenWorks(const std::string& instanceId, bool works);

    // A copy's version as its bundle reports it from now on.
    void setVersion(const std::string& instanceId, const std::optional<std::string>& shortVersion);

    // Where a deck comes from when open() or openFile() is given a path no
    // deck was placed at: none when there is no deck there.
    using DeckLoader = std::function<std::optional<FakeDeck>(const std::string& path)>;
    void setDeckLoader(DeckLoader loader);
    // How exports and saves put their bytes on disk; by default at once. A
    // slide image's bytes come from `imageMaker` (by default fakeJpegImage()).
    // Both run under the fake's lock and must not call back into it.
    using FileWriter = std::function<void(const std::string& path, const std::string& bytes)>;
    using SlideImageMaker = std::function<std::string(const FakeSlideContent& slide, int64_t slideNumber)>;
    void setFileWriter(FileWriter writer);
    void setSlideImageMaker(SlideImageMaker maker);

    // The size of the copy's show window; by default the first screen's.
    void setShowWindowSize(const std::string& instanceId, std::optional<Size> size);
    void setScreens(std::vector<Size> screens);
    void setInstalledBundles(std::vector<ApplicationBundle> bundles);
    void setInstalledQueryFailure(std::optional<Error> failure);

    // What the code did, for assertions: one line per command a copy received
    // ("open <path>", "save <docId> <path>", "export <docId> <dir>",
    // "close <docId> <option>", "stop <docId>", "activate", "openFile <path>").
    std::vector<std::string> commands() const;
    std::string frontDocumentId(const std::string& instanceId) const;
    std::set<std::string> openDocumentIds(const std::string& instanceId) const;

    // --- Workspace
    std::vector<RunningApplication> runningApplications() override;
    std::unique_ptr<Subscription> observe(dispatch::Queue& queue, NoticeHandler handler) override;
    bool openFile(const std::string& path, const std::string& applicationName) override;

    // --- ScriptingBridge
    std::shared_ptr<Application> applicationWithProcessIdentifier(int64_t pid) override;
    std::shared_ptr<Application> applicationWithBundleIdentifier(const std::string& bundleIdentifier) override;

    // --- WindowServer
    std::vector<WindowInfo> windowList() override;
    std::vector<Size> screenSizes() override;

    // --- InstalledApplications
    void findBundles(const std::string& bundleIdentifier, dispatch::Queue& queue, Success success,
                     Failure failure) override;

    struct World;

private:
    std::shared_ptr<World> world_;
};

// Bytes of a small but complete JPEG image (one grey 8x8 picture), as the
// fake's exports write them.
const std::string& fakeJpegImage();

}  // namespace brv::scripting
