/*
 * Simulates presentation programs in memory: running copies, their open documents, slide shows,
 * windows and workspace notices. A shared World under one mutex holds the state; the test's
 * setters change it, and the application, document and slide objects look it up again at each call
 * through a FakeChannel. Such a call finds its copy, runs a body under the lock and reports a
 * failure after the lock is released. Document and slide objects may therefore outlive their copy,
 * and their calls fail once it has quit. Notices and search results reach the caller through the
 * queue it passes in.
 */
#include "tests/support/FakePresentationPrograms.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace brv::scripting {

namespace {

// A document without a file leaves `file` empty, so it matches no path when open() or openFile()
// looks for one that is already open.
struct FakeDocState {
    FakeDeck deck;
    std::optional<std::string> file;
};

// One running copy of a program. `documents` and `documentOrder` hold the same ids and must change
// together, as addDocument() and close() do: windowList() looks up the ids of the order with at(),
// which throws for an id the map lacks.
struct FakeCopy {
    std::string instanceId;
    std::string bundleIdentifier;
    std::string applicationName;
    std::optional<std::string> version;
    int64_t pid = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> plugins;
    std::map<std::string, FakeDocState> documents;
    std::vector<std::string> documentOrder;  // front first
    bool playing = false;
    // Slides count from 1, and 0 is the value without a show: startShow() sets 1, endShow() and
    // stop() go back to 0.
    int64_t currentSlide = 0;
    bool hasPlaying = true;
    // While this is set, FakeChannel::call() reports it without running the body, so the refused
    // command is not recorded either.
    std::optional<Error> failure;
    bool exportsWritten = true;
    bool jpegExtension = false;
    bool savesWritten = true;
    bool openWorks = true;
    // When empty, windowList() gives the show window the size of the first screen.
    std::optional<Size> showWindow;
};

// `alive` is shared with the FakeSubscription and is both the subscriber's off switch and its
// identity when it is removed. The queue is a plain pointer, so it must outlive the subscription.
struct FakeSubscriber {
    dispatch::Queue* queue;
    Workspace::NoticeHandler handler;
    std::shared_ptr<std::atomic<bool>> alive;
};

// Reported when a channel resolves to no copy, for instance after a quit.
Error notRunningError() {
    return Error(kScriptingErrorDomain, kProgramNotRunningCode, std::string("The program is not running."),
                 std::nullopt);
}

// Replaces an existing file. The directory must exist already, since ofstream creates none.
bool writeWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

// Supplies the last word of a recorded close command, as in "close doc-1 no".
const char* saveOptionName(SaveOption option) {
    switch (option) {
    case SaveOption::Yes: return "yes";
    case SaveOption::No: return "no";
    case SaveOption::Ask: return "ask";
    }
    return "?";
}

}  // namespace

// All state of the simulation, guarded by `mutex`. The methods here expect the caller to hold it
// and must not lock it themselves, because std::mutex is not recursive. For the same reason the
// deck loader, file writer and image maker, which run under the lock, must not call back into
// FakePresentationPrograms or its scripting objects.
struct FakePresentationPrograms::World {
    mutable std::mutex mutex;
    std::vector<FakeCopy> copies;  // running, in launch order
    // What a launch by identifier or by name starts: identifier -> (version, name).
    std::map<std::string, std::pair<std::optional<std::string>, std::string>> known;
    std::map<std::string, FakeDeck> deckFiles;
    FakePresentationPrograms::DeckLoader deckLoader;
    FakePresentationPrograms::FileWriter fileWriter;
    FakePresentationPrograms::SlideImageMaker imageMaker;
    std::vector<Size> screens{{1920, 1080}};
    std::vector<ApplicationBundle> installed;
    std::optional<Error> installedFailure;
    std::vector<std::string> commands;
    std::vector<FakeSubscriber> subscribers;
    // The counters are not wound back by a quit: the first launch is copy-1 with pid 4100, the
    // next copy-2 with 4101. An old instance id therefore cannot match a later copy.
    int64_t nextPid = 4100;
    int nextInstance = 1;
    int nextDocument = 1;

    // The pointer leads into `copies`, so use it under the lock and not past a launch or quit,
    // which change the vector.
    FakeCopy* copyByInstance(const std::string& instanceId) {
        for (auto& copy : copies)
            if (copy.instanceId == instanceId) return &copy;
        return nullptr;
    }
    // If changeProcessIdentifier() has given two copies the same pid, the one launched first is
    // found.
    FakeCopy* copyByPid(int64_t pid) {
        for (auto& copy : copies)
            if (copy.pid == pid) return &copy;
        return nullptr;
    }
    // Searches from the back, so the latest launch wins among copies with the same identifier.
    FakeCopy* lastCopyWithIdentifier(const std::string& identifier) {
        for (auto it = copies.rbegin(); it != copies.rend(); ++it)
            if (it->bundleIdentifier == identifier) return &*it;
        return nullptr;
    }

    // The bundle path is made up from the name: a copy named Slides is at
    // /Applications/Slides.app.
    RunningApplication describe(const FakeCopy& copy) const {
        ApplicationBundle bundle{"/Applications/" + copy.applicationName + ".app", copy.bundleIdentifier, copy.version,
                                 copy.plugins};
        return RunningApplication{copy.instanceId, copy.bundleIdentifier, copy.pid, bundle};
    }

    // Under the lock.
    void notify(WorkspaceNotice::Kind kind, const FakeCopy& copy) {
        // Built once and captured by value below, since quit() passes a copy that is gone by the
        // time the handlers run.
        WorkspaceNotice notice{kind, describe(copy)};
        for (const auto& subscriber : subscribers) {
            auto alive = subscriber.alive;
            auto handler = subscriber.handler;
            // Posted, not called here, because the lock is held and a handler that asks the
            // programs for anything needs it. `alive` is read when the block runs, so a
            // subscription dropped in the meantime gets nothing.
            subscriber.queue->async([alive, handler, notice] {
                if (*alive) handler(notice);
            });
        }
    }

    // Under the lock.
    FakeCopy& launch(const std::string& identifier, const std::optional<std::string>& version,
                     const std::string& name) {
        FakeCopy copy;
        copy.instanceId = "copy-" + std::to_string(nextInstance++);
        copy.bundleIdentifier = identifier;
        copy.applicationName = name;
        copy.version = version;
        copy.pid = nextPid++;
        // Makes the identifier launchable again after a quit. `version` and `name` may refer to
        // this very entry, which is fine because the pair is built from copies before it is
        // assigned.
        known[identifier] = {version, name};
        copies.push_back(std::move(copy));
        notify(WorkspaceNotice::Kind::Launched, copies.back());
        return copies.back();
    }

    // A placed deck wins over the loader. It is handed out as a copy, so it is still there for the
    // next opening. An empty result means there is no deck at the path.
    std::optional<FakeDeck> deckAt(const std::string& path) {
        if (auto placed = deckFiles.find(path); placed != deckFiles.end()) return placed->second;
        if (deckLoader) return deckLoader(path);
        return std::nullopt;
    }

    // Exports and saves both come through here, so a test's file writer receives their bytes in
    // place of the disk.
    void write(const std::string& path, const std::string& bytes) {
        if (fileWriter)
            fileWriter(path, bytes);
        else
            writeWholeFile(path, bytes);
    }

    // The new document becomes the front one: after doc-1 and doc-2 the order is doc-2, doc-1. The
    // counter belongs to World, so ids differ between copies too. Nothing here looks for a
    // document with the same file; open() and openFile() do that first.
    std::string addDocument(FakeCopy& copy, FakeDeck deck, const std::optional<std::string>& file) {
        std::string id = "doc-" + std::to_string(nextDocument++);
        copy.documents[id] = FakeDocState{std::move(deck), file};
        copy.documentOrder.insert(copy.documentOrder.begin(), id);
        return id;
    }
};

namespace {

using World = FakePresentationPrograms::World;

// Finds the copy a scripting object stands for, at each call.
using CopyResolver = std::function<FakeCopy*(World&, bool launchIfNeeded)>;

// The part shared by every fake scripting object: find the copy, fail when
// it is gone or told to fail, report failures to the handler.
struct FakeChannel {
    std::shared_ptr<World> world;
    CopyResolver resolve;
    // Guards the two fields below. It is taken after the World's mutex has been released, not
    // inside it, so the two cannot block each other.
    std::mutex stateMutex;
    Application::FailureHandler failureHandler;
    std::optional<Error> lastError;

    // Runs `body` on the resolved copy and returns its result, or nothing after a failure. By
    // default the resolver may launch a copy, so even a plain query such as version() can start a
    // known program when it goes through an application found by bundle identifier.
    template <class Result, class Body>
    std::optional<Result> call(Body body, bool launchIfNeeded = true) {
        std::optional<Error> failure;
        std::optional<Result> result;
        {
            // Finding the copy and running the body share one lock, so the copy cannot quit in
            // between and leave the pointer dangling.
            std::lock_guard lock(world->mutex);
            FakeCopy* copy = resolve(*world, launchIfNeeded);
            if (!copy) {
                failure = notRunningError();
            } else if (copy->failure) {
                failure = copy->failure;
            } else {
                result = body(*world, *copy);
                // An empty result means the body did not find its object. Where Result is itself
                // an optional, an empty inner value still counts as found; that is how version()
                // and file() return nothing without a failure.
                if (!result)
                    failure = Error(kScriptingErrorDomain, -1728, std::string("No such object."), std::nullopt);
            }
        }
        Application::FailureHandler handler;
        {
            std::lock_guard lock(stateMutex);
            // A successful call clears the error of the one before it.
            lastError = failure;
            handler = failureHandler;
        }
        // Both locks are released by now, so the handler may use the same object again,
        // lastError() included.
        if (failure && handler) handler(*failure);
        return result;
    }
};

// Holds no slide content, just the document's id and a zero-based index, and fetches the content
// at each read.
class FakeSlide final : public Slide {
public:
    FakeSlide(std::shared_ptr<FakeChannel> channel, std::string documentId, size_t index)
        : channel_(std::move(channel)), documentId_(std::move(documentId)), index_(index) {}

    std::optional<int64_t> slideNumber() override {
        // Index 0 is slide 1. The number goes through read() although it is known here, so that it
        // fails like the other properties once the document is closed.
        return read<int64_t>([this](const FakeSlideContent&) { return static_cast<int64_t>(index_ + 1); });
    }
    std::optional<bool> skipped() override {
        return read<bool>([](const FakeSlideContent& s) { return s.skipped; });
    }
    std::optional<std::string> titleText() override {
        return readOptional([](const FakeSlideContent& s) { return s.title; });
    }
    std::optional<std::string> bodyText() override {
        return readOptional([](const FakeSlideContent& s) { return s.body; });
    }
    std::optional<std::string> presenterNotes() override {
        return readOptional([](const FakeSlideContent& s) { return s.notes; });
    }
    std::optional<std::vector<TableContent>> tables() override {
        return read<std::vector<TableContent>>([](const FakeSlideContent& s) { return s.tables; });
    }
    std::optional<std::vector<std::string>> textItemTexts() override {
        return read<std::vector<std::string>>([](const FakeSlideContent& s) { return s.textItems; });
    }

private:
    template <class T, class Get>
    std::optional<T> read(Get get) {
        return channel_->call<T>([&](World&, FakeCopy& copy) -> std::optional<T> {
            auto doc = copy.documents.find(documentId_);
            // A closed document and an index past the last slide both end as a missing object.
            if (doc == copy.documents.end() || index_ >= doc->second.deck.slides.size()) return std::nullopt;
            // in_place puts whatever `get` returns inside the outer optional, even when that value
            // is an empty optional itself.
            return std::optional<T>(std::in_place, get(doc->second.deck.slides[index_]));
        });
    }
    // An item the layout lacks fails like a missing object.
    template <class Get>
    std::optional<std::string> readOptional(Get get) {
        auto value = read<std::optional<std::string>>(get);
        return value ? *value : std::nullopt;
    }

    std::shared_ptr<FakeChannel> channel_;
    std::string documentId_;
    size_t index_;
};

// Stands for a document by id. After close() the object still exists, but its calls fail because
// withDoc() no longer finds the id.
class FakeDocument final : public Document {
public:
    FakeDocument(std::shared_ptr<FakeChannel> channel, std::string id)
        : channel_(std::move(channel)), id_(std::move(id)) {}

    const std::string& id() const override { return id_; }
    std::optional<std::string> name() override {
        return withDoc<std::string>([](World&, FakeCopy&, FakeDocState& d) { return d.deck.name; });
    }
    std::optional<std::string> file() override {
        auto value = withDoc<std::optional<std::string>>([](World&, FakeCopy&, FakeDocState& d) { return d.file; });
        return value ? *value : std::nullopt;
    }
    std::optional<int64_t> currentSlideNumber() override {
        // Outside a show the answer is 1. During one it is the copy's slide, so all documents of a
        // playing copy report the same number.
        return withDoc<int64_t>([](World&, FakeCopy& c, FakeDocState&) { return c.playing ? c.currentSlide : 1; });
    }
    std::optional<std::vector<std::shared_ptr<Slide>>> slides() override {
        // Reads just the count under the lock and builds the list afterwards; each slide checks
        // its index again when it is read. A deck without slides gives an empty list, not a
        // failure.
        auto count = withDoc<size_t>([](World&, FakeCopy&, FakeDocState& d) { return d.deck.slides.size(); });
        if (!count) return std::nullopt;
        std::vector<std::shared_ptr<Slide>> list;
        for (size_t i = 0; i < *count; ++i) list.push_back(std::make_shared<FakeSlide>(channel_, id_, i));
        return list;
    }
    // The show belongs to the copy, so this ends it whichever of the copy's documents is asked.
    bool stop() override {
        return withDoc<bool>([this](World& w, FakeCopy& c, FakeDocState&) {
                   w.commands.push_back("stop " + id_);
                   c.playing = false;
                   c.currentSlide = 0;
                   return true;
               })
            .has_value();
    }
    // The export options are ignored. Skipped slides are written and numbered like the others.
    bool exportSlideImages(const std::string& directory, const SlideImageExport&) override {
        return withDoc<bool>([&](World& w, FakeCopy& c, FakeDocState& d) {
                   w.commands.push_back("export " + id_ + " " + directory);
                   // The command is recorded and reported as done while no file appears, which
                   // lets a test play a program that claims success.
                   if (!c.exportsWritten) return true;
                   std::error_code ec;
                   std::filesystem::create_directories(directory, ec);
                   for (size_t i = 0; i < d.deck.slides.size(); ++i) {
                       char name[64];
                       // Numbers have at least three digits: slide 1 becomes slide.001.jpg, and
                       // slide 12 becomes slide.012.jpeg when the longer extension is set.
                       std::snprintf(name, sizeof name, "slide.%03zu.%s", i + 1, c.jpegExtension ? "jpeg" : "jpg");
                       const FakeSlideContent& slide = d.deck.slides[i];
                       w.write(directory + "/" + name,
                               w.imageMaker ? w.imageMaker(slide, static_cast<int64_t>(i + 1)) : fakeJpegImage());
                   }
                   return true;
               })
            .has_value();
    }
    // Still returns true when setSavesWritten() has turned writing off. Unlike the export, it
    // creates no directory for the path.
    bool saveTo(const std::string& path) override {
        return withDoc<bool>([&](World& w, FakeCopy& c, FakeDocState& d) {
                   w.commands.push_back("save " + id_ + " " + path);
                   if (c.savesWritten) w.write(path, d.deck.bytes);
                   return true;
               })
            .has_value();
    }
    // The save option goes into the recorded command and has no other effect: even Yes writes
    // nothing.
    bool close(SaveOption saving) override {
        return withDoc<bool>([&](World& w, FakeCopy& c, FakeDocState&) {
                   w.commands.push_back("close " + id_ + " " + saveOptionName(saving));
                   // Destroys the state that the unnamed third parameter refers to, so nothing
                   // after this line may use it.
                   c.documents.erase(id_);
                   std::erase(c.documentOrder, id_);
                   return true;
               })
            .has_value();
    }

private:
    // Adds the document lookup to FakeChannel::call(): an unknown id gives an empty result, which
    // call() turns into a failure.
    template <class T, class Body>
    std::optional<T> withDoc(Body body) {
        return channel_->call<T>([&](World& w, FakeCopy& copy) -> std::optional<T> {
            auto doc = copy.documents.find(id_);
            if (doc == copy.documents.end()) return std::nullopt;
            return body(w, copy, doc->second);
        });
    }

    std::shared_ptr<FakeChannel> channel_;
    std::string id_;
};

// Stands for whichever copy its channel's resolver finds at the moment of a call, which for a
// bundle identifier can change from one call to the next.
class FakeApplication final : public Application {
public:
    explicit FakeApplication(std::shared_ptr<FakeChannel> channel) : channel_(std::move(channel)) {}

    // Calls are answered from memory, so the timeout has no effect.
    void setTimeout(std::chrono::duration<double>) override {}
    // Documents take a copy of the handler when they are handed out, so set it before asking for
    // them; a later change does not reach those that exist.
    void setFailureHandler(FailureHandler handler) override {
        std::lock_guard lock(channel_->stateMutex);
        channel_->failureHandler = std::move(handler);
    }
    // Resolves with false, since asking whether a program runs must not launch it. It bypasses
    // call(), so it reports no failure and ignores one set by setCallFailure().
    bool isRunning() override {
        std::lock_guard lock(channel_->world->mutex);
        return channel_->resolve(*channel_->world, false) != nullptr;
    }
    std::optional<std::string> version() override {
        auto value = channel_->call<std::optional<std::string>>([](World&, FakeCopy& c) { return c.version; });
        return value ? *value : std::nullopt;
    }
    bool hasPlayingProperty() override {
        std::lock_guard lock(channel_->world->mutex);
        FakeCopy* copy = channel_->resolve(*channel_->world, false);
        return copy && copy->hasPlaying;
    }
    std::optional<bool> playing() override {
        return channel_->call<bool>([](World&, FakeCopy& c) -> std::optional<bool> {
            // Without the property the query fails like a missing object, and the failure handler
            // hears of it.
            if (!c.hasPlaying) return std::nullopt;
            return c.playing;
        });
    }
    std::optional<Error> lastError() override {
        std::lock_guard lock(channel_->stateMutex);
        return channel_->lastError;
    }
    // Front document first. The ids are read in one locked step and bound to the copy afterwards;
    // documents that close in between fail when they are used.
    std::optional<std::vector<std::shared_ptr<Document>>> documents() override {
        auto ids = channel_->call<std::vector<std::string>>([](World&, FakeCopy& c) { return c.documentOrder; });
        if (!ids) return std::nullopt;
        std::vector<std::shared_ptr<Document>> list;
        for (const auto& id : *ids) list.push_back(std::make_shared<FakeDocument>(bindToCopy(), id));
        return list;
    }
    // Returns null for an id that is not open in the current copy, even if another copy has it
    // open.
    std::shared_ptr<Document> documentWithId(const std::string& id) override {
        auto known = channel_->call<bool>([&](World&, FakeCopy& c) -> std::optional<bool> {
            if (!c.documents.contains(id)) return std::nullopt;
            return true;
        });
        if (!known) return nullptr;
        return std::make_shared<FakeDocument>(bindToCopy(), id);
    }
    // Returns the document that already has this file, if there is one, without moving it to the
    // front; otherwise it adds a new front document. Null when opening is turned off or no deck is
    // found.
    std::shared_ptr<Document> open(const std::string& path) override {
        auto id = channel_->call<std::string>([&](World& w, FakeCopy& c) -> std::optional<std::string> {
            w.commands.push_back("open " + path);
            if (!c.openWorks) return std::nullopt;
            for (const auto& [docId, state] : c.documents)
                if (state.file == path) return docId;
            auto deck = w.deckAt(path);
            if (!deck) return std::nullopt;
            return w.addDocument(c, std::move(*deck), path);
        });
        if (!id) return nullptr;
        return std::make_shared<FakeDocument>(bindToCopy(), *id);
    }
    // Changes no window order, but like other calls it may launch the program.
    bool activate() override {
        return channel_
            ->call<bool>([](World& w, FakeCopy&) {
                w.commands.push_back("activate");
                return true;
            })
            .has_value();
    }
    // Lists the document windows, front first. The show window appears in windowList() instead.
    std::optional<std::vector<ScriptableWindow>> windows() override {
        return channel_->call<std::vector<ScriptableWindow>>([](World& w, FakeCopy& c) {
            std::vector<ScriptableWindow> list;
            int64_t index = 1;
            for (const auto& id : c.documentOrder)
                list.push_back(ScriptableWindow{c.documents[id].deck.name, Rect{0, 0, 800, 600}, index++, index});
            return list;
        });
    }

private:
    // Documents belong to the copy that holds them now, whatever this object
    // resolves to later.
    std::shared_ptr<FakeChannel> bindToCopy() {
        // Fixes the copy by instance id. A copy launched later under the same identifier has
        // another id, so documents do not pass over to it.
        std::string instanceId;
        {
            std::lock_guard lock(channel_->world->mutex);
            if (FakeCopy* copy = channel_->resolve(*channel_->world, false)) instanceId = copy->instanceId;
        }
        // A channel of its own also means that a document's failure does not show in the
        // application's lastError().
        auto channel = std::make_shared<FakeChannel>();
        channel->world = channel_->world;
        channel->resolve = [instanceId](World& w, bool) { return w.copyByInstance(instanceId); };
        std::lock_guard lock(channel_->stateMutex);
        channel->failureHandler = channel_->failureHandler;
        return channel;
    }

    std::shared_ptr<FakeChannel> channel_;
};

// Ends the observation when destroyed. The weak pointer lets it outlive the World without keeping
// it alive.
class FakeSubscription final : public Subscription {
public:
    FakeSubscription(std::weak_ptr<World> world, std::shared_ptr<std::atomic<bool>> alive)
        : world_(std::move(world)), alive_(std::move(alive)) {}
    // Clears the flag first, so blocks already posted skip the handler, and then removes the entry
    // so that no new ones are posted. It takes the World's lock, so it must not be destroyed by
    // code that holds that lock.
    ~FakeSubscription() override {
        *alive_ = false;
        if (auto world = world_.lock()) {
            std::lock_guard lock(world->mutex);
            std::erase_if(world->subscribers, [this](const FakeSubscriber& s) { return s.alive == alive_; });
        }
    }

private:
    std::weak_ptr<World> world_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

// The length is given explicitly because a zero byte inside would otherwise end the string early.
// The literal is split because the "fa" of "fake" would be read as more digits of the hex escape
// before it.
const std::string& fakeJpegImage() {
    // Start of image, a comment, end of image: enough for a file type check.
    static const std::string bytes(
        "\xFF\xD8\xFF\xFE\x00\x06"
        "fake\xFF\xD9",
        12);
    return bytes;
}

// The World is shared with the channels, so applications and documents handed out stay usable
// after this object is gone.
FakePresentationPrograms::FakePresentationPrograms() : world_(std::make_shared<World>()) {}
FakePresentationPrograms::~FakePresentationPrograms() = default;

// Does not look for a running copy: launching the same identifier twice gives two copies with
// different instance ids.
std::string FakePresentationPrograms::launch(const std::string& bundleIdentifier,
                                             const std::optional<std::string>& shortVersion,
                                             const std::string& applicationName) {
    std::lock_guard lock(world_->mutex);
    return world_->launch(bundleIdentifier, shortVersion, applicationName).instanceId;
}

void FakePresentationPrograms::quit(const std::string& instanceId) {
    std::lock_guard lock(world_->mutex);
    auto& copies = world_->copies;
    auto it = std::find_if(copies.begin(), copies.end(), [&](const FakeCopy& c) { return c.instanceId == instanceId; });
    if (it == copies.end()) return;
    // Moved out before the erase, because the notice still has to describe the copy after it has
    // left the list.
    FakeCopy gone = std::move(*it);
    copies.erase(it);
    world_->notify(WorkspaceNotice::Kind::Terminated, gone);
}

// The pid changes before the notice is made, so the notice carries the new one. Applications
// obtained by the old pid stop resolving, while documents, bound by instance id, go on working.
void FakePresentationPrograms::changeProcessIdentifier(const std::string& instanceId, int64_t pid) {
    std::lock_guard lock(world_->mutex);
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) {
        copy->pid = pid;
        world_->notify(WorkspaceNotice::Kind::ProcessIdentifierChanged, *copy);
    }
}

int64_t FakePresentationPrograms::processIdentifier(const std::string& instanceId) const {
    std::lock_guard lock(world_->mutex);
    const FakeCopy* copy = world_->copyByInstance(instanceId);
    return copy ? copy->pid : -1;
}

// Appends without looking for an entry of the same name, and sends no notice.
void FakePresentationPrograms::setPlugin(const std::string& instanceId, const std::string& plugin,
                                         const std::optional<std::string>& version) {
    std::lock_guard lock(world_->mutex);
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) copy->plugins.emplace_back(plugin, version);
}

// Replaces an earlier deck at the path; documents already open keep the deck they were opened
// with.
void FakePresentationPrograms::placeDeckFile(const std::string& path, FakeDeck deck) {
    std::lock_guard lock(world_->mutex);
    world_->deckFiles[path] = std::move(deck);
}

// Puts a document straight into the copy, past the checks of open(): it ignores setOpenWorks(),
// records no command and opens the same file twice if asked. The result is empty for an unknown
// copy.
std::string FakePresentationPrograms::openDeck(const std::string& instanceId, FakeDeck deck,
                                               const std::optional<std::string>& file) {
    std::lock_guard lock(world_->mutex);
    FakeCopy* copy = world_->copyByInstance(instanceId);
    return copy ? world_->addDocument(*copy, std::move(deck), file) : std::string();
}

void FakePresentationPrograms::startShow(const std::string& instanceId) {
    std::lock_guard lock(world_->mutex);
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) {
        copy->playing = true;
        copy->currentSlide = 1;
    }
}

// The number is stored without a range check. Set it after startShow(), which goes back to slide
// 1.
void FakePresentationPrograms::goToSlide(const std::string& instanceId, int64_t slideNumber) {
    std::lock_guard lock(world_->mutex);
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) copy->currentSlide = slideNumber;
}

void FakePresentationPrograms::endShow(const std::string& instanceId) {
    std::lock_guard lock(world_->mutex);
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) {
        copy->playing = false;
        copy->currentSlide = 0;
    }
}

// Relies on a parameter named `instanceId` and declares `lock`, so it fits once in a function
// body. An unknown copy is ignored.
#define BRV_FAKE_SET(field, value)       \
    std::lock_guard lock(world_->mutex); \
    if (FakeCopy* copy = world_->copyByInstance(instanceId)) copy->field = (value);

void FakePresentationPrograms::setHasPlayingProperty(const std::string& instanceId, bool has) {
    BRV_FAKE_SET(hasPlaying, has)
}
// Passing nullopt lets calls work again.
void FakePresentationPrograms::setCallFailure(const std::string& instanceId, std::optional<Error> failure) {
    BRV_FAKE_SET(failure, std::move(failure))
}
void FakePresentationPrograms::setExportsWritten(const std::string& instanceId, bool written) {
    BRV_FAKE_SET(exportsWritten, written)
}
void FakePresentationPrograms::setExportsUseJpegExtension(const std::string& instanceId, bool jpeg) {
    BRV_FAKE_SET(jpegExtension, jpeg)
}
void FakePresentationPrograms::setSavesWritten(const std::string& instanceId, bool written) {
    BRV_FAKE_SET(savesWritten, written)
}
void FakePresentationPrograms::setOpenWorks(const std::string& instanceId, bool works) {
    BRV_FAKE_SET(openWorks, works)
}
void FakePresentationPrograms::setShowWindowSize(const std::string& instanceId, std::optional<Size> size) {
    BRV_FAKE_SET(showWindow, size)
}

// Changes the running copy alone; a relaunch by identifier or name starts with the version given
// at the last launch.
void FakePresentationPrograms::setVersion(const std::string& instanceId,
                                          const std::optional<std::string>& shortVersion) {
    BRV_FAKE_SET(version, shortVersion)
}

#undef BRV_FAKE_SET

void FakePresentationPrograms::setDeckLoader(DeckLoader loader) {
    std::lock_guard lock(world_->mutex);
    world_->deckLoader = std::move(loader);
}

void FakePresentationPrograms::setFileWriter(FileWriter writer) {
    std::lock_guard lock(world_->mutex);
    world_->fileWriter = std::move(writer);
}

void FakePresentationPrograms::setSlideImageMaker(SlideImageMaker maker) {
    std::lock_guard lock(world_->mutex);
    world_->imageMaker = std::move(maker);
}

// With an empty list, windowList() shows no window for a running show.
void FakePresentationPrograms::setScreens(std::vector<Size> screens) {
    std::lock_guard lock(world_->mutex);
    world_->screens = std::move(screens);
}

void FakePresentationPrograms::setInstalledBundles(std::vector<ApplicationBundle> bundles) {
    std::lock_guard lock(world_->mutex);
    world_->installed = std::move(bundles);
}

void FakePresentationPrograms::setInstalledQueryFailure(std::optional<Error> failure) {
    std::lock_guard lock(world_->mutex);
    world_->installedFailure = std::move(failure);
}

std::vector<std::string> FakePresentationPrograms::commands() const {
    std::lock_guard lock(world_->mutex);
    return world_->commands;
}

std::string FakePresentationPrograms::frontDocumentId(const std::string& instanceId) const {
    std::lock_guard lock(world_->mutex);
    const FakeCopy* copy = world_->copyByInstance(instanceId);
    return copy && !copy->documentOrder.empty() ? copy->documentOrder.front() : std::string();
}

std::set<std::string> FakePresentationPrograms::openDocumentIds(const std::string& instanceId) const {
    std::lock_guard lock(world_->mutex);
    std::set<std::string> ids;
    if (const FakeCopy* copy = world_->copyByInstance(instanceId))
        for (const auto& [id, state] : copy->documents) ids.insert(id);
    return ids;
}

std::vector<RunningApplication> FakePresentationPrograms::runningApplications() {
    std::lock_guard lock(world_->mutex);
    std::vector<RunningApplication> list;
    for (const auto& copy : world_->copies) list.push_back(world_->describe(copy));
    return list;
}

// Copies that are already running are not announced; the notices start with the next change. The
// caller must keep the returned object, since destroying it ends the observation.
std::unique_ptr<Subscription> FakePresentationPrograms::observe(dispatch::Queue& queue, NoticeHandler handler) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(world_->mutex);
    world_->subscribers.push_back(FakeSubscriber{&queue, std::move(handler), alive});
    return std::make_unique<FakeSubscription>(world_, alive);
}

bool FakePresentationPrograms::openFile(const std::string& path, const std::string& applicationName) {
    std::lock_guard lock(world_->mutex);
    world_->commands.push_back("openFile " + path);
    FakeCopy* target = nullptr;
    // The loop runs on after a match, so the latest launched copy with this name gets the file.
    for (auto& copy : world_->copies)
        if (copy.applicationName == applicationName) target = &copy;
    if (!target) {
        for (const auto& [identifier, known] : world_->known)
            if (known.second == applicationName) {
                // The identifier is already a key of `known`, so the launch inserts nothing into
                // the map being walked. Its returned reference is needed because adding a copy can
                // move the others in memory.
                target = &world_->launch(identifier, known.first, known.second);
                break;
            }
    }
    if (!target) return false;
    bool alreadyOpen = std::any_of(target->documents.begin(), target->documents.end(),
                                   [&](const auto& entry) { return entry.second.file == path; });
    // The result is true even if no document opens here; false is kept for a program that neither
    // runs nor is known.
    if (target->openWorks && !alreadyOpen)
        if (auto deck = world_->deckAt(path)) world_->addDocument(*target, std::move(*deck), path);
    return true;
}

std::shared_ptr<Application> FakePresentationPrograms::applicationWithProcessIdentifier(int64_t pid) {
    auto channel = std::make_shared<FakeChannel>();
    channel->world = world_;
    // Follows the number, not the copy, and cannot launch anything.
    channel->resolve = [pid](World& w, bool) { return w.copyByPid(pid); };
    return std::make_shared<FakeApplication>(channel);
}

std::shared_ptr<Application> FakePresentationPrograms::applicationWithBundleIdentifier(
    const std::string& bundleIdentifier) {
    auto channel = std::make_shared<FakeChannel>();
    channel->world = world_;
    // Prefers the latest running copy. Without one it can launch just those identifiers that were
    // launched before, using the version and name remembered then.
    channel->resolve = [bundleIdentifier](World& w, bool launchIfNeeded) -> FakeCopy* {
        if (FakeCopy* copy = w.lastCopyWithIdentifier(bundleIdentifier)) return copy;
        auto known = w.known.find(bundleIdentifier);
        if (!launchIfNeeded || known == w.known.end()) return nullptr;
        return &w.launch(bundleIdentifier, known->second.first, known->second.second);
    };
    return std::make_shared<FakeApplication>(channel);
}

std::vector<WindowInfo> FakePresentationPrograms::windowList() {
    std::lock_guard lock(world_->mutex);
    std::vector<WindowInfo> list;
    // Numbers are given afresh at each call: a playing copy with one document yields 100 for the
    // show and 101 for the document. They shift when copies, shows or documents change.
    int64_t number = 100;
    for (const auto& copy : world_->copies) {
        if (copy.playing && !world_->screens.empty()) {
            // value_or() returns a temporary, which the const reference keeps alive for the rest
            // of the block.
            const Size& size = copy.showWindow.value_or(world_->screens.front());
            list.push_back(WindowInfo{number++, copy.pid, "", Rect{0, 0, size.width, size.height}});
        }
        for (const auto& id : copy.documentOrder)
            list.push_back(WindowInfo{number++, copy.pid, copy.documents.at(id).deck.name, Rect{20, 40, 800, 600}});
    }
    return list;
}

std::vector<Size> FakePresentationPrograms::screenSizes() {
    std::lock_guard lock(world_->mutex);
    return world_->screens;
}

// Posts one of the two callbacks with copies of its data, so later setter calls do not alter the
// answer. No matching bundle is a success with an empty list.
void FakePresentationPrograms::findBundles(const std::string& bundleIdentifier, dispatch::Queue& queue, Success success,
                                           Failure failure) {
    std::lock_guard lock(world_->mutex);
    if (world_->installedFailure) {
        queue.async([failure, error = *world_->installedFailure] { failure(error); });
        return;
    }
    std::vector<ApplicationBundle> found;
    for (const auto& bundle : world_->installed)
        if (bundle.identifier == bundleIdentifier) found.push_back(bundle);
    queue.async([success, found] { success(found); });
}

}  // namespace brv::scripting
