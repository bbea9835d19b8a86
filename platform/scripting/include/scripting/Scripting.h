#pragma once

// How the code sees the presentation programs: the programs that run (with
// notices when one launches, quits or changes its process id), a program's
// scripting object with its documents, slides and windows, and the window
// server's window list with the screens' sizes.
//
// Every call that reaches a program may fail or time out. A failed call gives
// no value (an empty optional, false, or no object) and is reported to the
// scripting object's failure handler; callers carry on with what they have,
// as they would with a reply that never came.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "dispatch/Dispatch.h"

namespace brv::scripting {

// The error domain of failed scripting calls.
inline constexpr const char* kScriptingErrorDomain = "ScriptingErrorDomain";
// The code of a call whose reply did not come within the object's time-out.
inline constexpr long kReplyTimedOutCode = -1712;
// The code of a call made to a program that does not run (any more).
inline constexpr long kProgramNotRunningCode = -600;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// What an application's installed copy says about itself.
struct ApplicationBundle {
    std::string path;
    std::string identifier;
    // The copy's short version text; none when the bundle names none.
    std::optional<std::string> shortVersion;
    // Build versions of the plug-ins installed inside the copy, by plug-in
    // name; a plug-in present without a version maps to none.
    std::vector<std::pair<std::string, std::optional<std::string>>> plugins;

    // Nothing when the plug-in is not installed; an empty optional inside
    // when it is installed without a version.
    std::optional<std::optional<std::string>> pluginVersion(const std::string& name) const;
};

// One running copy of an application.
struct RunningApplication {
    // Stays the same for the whole life of the copy, across process-id
    // changes; used to tell copies apart.
    std::string instanceId;
    std::string bundleIdentifier;
    // -1 while the copy has no process yet.
    int64_t processIdentifier = -1;
    // The copy's bundle; none when it cannot be opened.
    std::optional<ApplicationBundle> bundle;
};

struct WorkspaceNotice {
    enum class Kind { Launched, Terminated, ProcessIdentifierChanged };
    Kind kind;
    RunningApplication application;
};

// Ends an observation when it goes; nothing is delivered after that.
class Subscription {
public:
    virtual ~Subscription() = default;
};

// The stand-in for the desktop's workspace: which applications run, and
// opening a file with a named application.
class Workspace {
public:
    using NoticeHandler = std::function<void(const WorkspaceNotice&)>;

    virtual ~Workspace() = default;
    // In launch order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // Notices are posted to `queue` in the order they happened.
    virtual std::unique_ptr<Subscription> observe(dispatch::Queue& queue, NoticeHandler handler) = 0;
    // Opens the file with the application of that name, launching it when
    // none runs. False when that cannot even be asked.
    virtual bool openFile(const std::string& path, const std::string& applicationName) = 0;
};

// Installed copies of an application, found by its identifier.
class InstalledApplications {
public:
    using Success = std::function<void(std::vector<ApplicationBundle>)>;
    using Failure = std::function<void(Error)>;
    virtual ~InstalledApplications() = default;
    // Answers once, later, on `queue`.
    virtual void findBundles(const std::string& bundleIdentifier, dispatch::Queue& queue, Success success,
                             Failure failure) = 0;
};

// A window as the window server lists it.
struct WindowInfo {
    int64_t windowNumber = 0;
    int64_t ownerProcessIdentifier = 0;
    std::string name;
    Rect bounds;
};

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // Every window on screen, desktop elements left out.
    virtual std::vector<WindowInfo> windowList() = 0;
    virtual std::vector<Size> screenSizes() = 0;
};

// A window as the program's scripting interface describes it.
struct ScriptableWindow {
    std::string name;
    Rect bounds;
    int64_t index = 0;
    int64_t id = 0;
};

struct TableContent {
    std::optional<std::string> name;
    // Each cell's value as the program displays it.
    std::vector<std::vector<std::optional<std::string>>> rows;
};

class Slide {
public:
    virtual ~Slide() = default;
    virtual std::optional<int64_t> slideNumber() = 0;
    virtual std::optional<bool> skipped() = 0;
    // Texts of the layout's default title and body items; none when the
    // layout has no such item.
    virtual std::optional<std::string> titleText() = 0;
    virtual std::optional<std::string> bodyText() = 0;
    virtual std::optional<std::string> presenterNotes() = 0;
    virtual std::optional<std::vector<TableContent>> tables() = 0;
    // The texts of all the slide's text items, in the program's order.
    virtual std::optional<std::vector<std::string>> textItemTexts() = 0;
};

// The settings of an export of every slide as an image.
struct SlideImageExport {
    enum class ImageFormat { Jpeg, Png, Tiff };
    ImageFormat imageFormat = ImageFormat::Jpeg;
    double compressionFactor = 0.8;
    bool allStages = false;
    bool borders = false;
    bool date = false;
    bool slideNumbers = false;
};

enum class SaveOption { Yes, No, Ask };

class Document {
public:
    virtual ~Document() = default;
    // The program's id of the document (known without a call).
    virtual const std::string& id() const = 0;
    virtual std::optional<std::string> name() = 0;
    // The document's file; none while it has none.
    virtual std::optional<std::string> file() = 0;
    virtual std::optional<int64_t> currentSlideNumber() = 0;
    virtual std::optional<std::vector<std::shared_ptr<Slide>>> slides() = 0;
    // Ends the document's slide show.
    virtual bool stop() = 0;
    // Every slide as an image file into `directory` (the program names the files).
    virtual bool exportSlideImages(const std::string& directory, const SlideImageExport& settings) = 0;
    // Saves the document into `path`. The program may finish writing later.
    virtual bool saveTo(const std::string& path) = 0;
    virtual bool close(SaveOption saving) = 0;
};

// A program's scripting object. Calls block the calling thread until the
// program answers or the time-out has passed.
class Application {
public:
    using FailureHandler = std::function<void(const Error&)>;

    virtual ~Application() = default;
    virtual void setTimeout(std::chrono::duration<double> timeout) = 0;
    // Called on the calling thread for every failed call.
    virtual void setFailureHandler(FailureHandler handler) = 0;

    virtual bool isRunning() = 0;
    virtual std::optional<std::string> version() = 0;
    // False when the program's scripting interface has no "playing" property.
    virtual bool hasPlayingProperty() = 0;
    virtual std::optional<bool> playing() = 0;
    // The error of the last call, if it failed.
    virtual std::optional<Error> lastError() = 0;
    virtual std::optional<std::vector<std::shared_ptr<Document>>> documents() = 0;
    virtual std::shared_ptr<Document> documentWithId(const std::string& id) = 0;
    // Opens a document; none when the program could not.
    virtual std::shared_ptr<Document> open(const std::string& path) = 0;
    virtual bool activate() = 0;
    virtual std::optional<std::vector<ScriptableWindow>> windows() = 0;
};

// Makes scripting objects.
class ScriptingBridge {
public:
    virtual ~ScriptingBridge() = default;
    // Never none: an object for a process that is gone answers every call
    // with a failure and reports itself not running.
    virtual std::shared_ptr<Application> applicationWithProcessIdentifier(int64_t pid) = 0;
    // The running copy with that identifier (the last launched one); when
    // none runs, calls other than isRunning() launch it.
    virtual std::shared_ptr<Application> applicationWithBundleIdentifier(const std::string& bundleIdentifier) = 0;
};

}  // namespace brv::scripting
