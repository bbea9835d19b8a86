#include "Groundwork/BRVBundleLogAdditions.h"

#include <map>
#include <memory>
#include <mutex>

#include "Groundwork/BRVFileManagerAdditions.h"
#include "log/Log.h"

namespace groundwork {

namespace {

// These go to the console only: the log file is what failed, and the system
// log carries nothing but the program's own lines.
void console(const std::string& text) { brv::log::writeToConsole(text); }

}  // namespace

std::string BRVLogFolderName(const std::string& executableName) {
    return executableName == "Brivaro" ? "Brivaro Recorder" : executableName;
}

std::optional<std::string> applicationSupportDirectory(const brv::Bundle&) {
    const std::string folder = BRVLogFolderName(brv::Bundle::main().info().executableName);
    brv::Error error;
    auto directory =
        findOrCreateDirectory(BRVSearchPathDirectory::ApplicationSupport, BRVSearchPathDomain::User, folder, &error);
    if (!directory && !error.domain().empty()) {
        console("Unable to find or create application support directory:\n" + error.message());
    }
    return directory;
}

std::optional<std::string> logFileURL(const brv::Bundle& bundle) {
    auto directory = applicationSupportDirectory(bundle);
    if (!directory) return std::nullopt;
    return *directory + "/Brivaro.log";
}

brv::log::LogFile* logFileHandle(const brv::Bundle& bundle) {
    static std::once_flag once;
    // Never freed: threads may still log while static objects are destroyed at exit.
    static brv::log::LogFile* handle = nullptr;
    std::call_once(once, [&bundle] {
        auto path = logFileURL(bundle);
        // Each run starts a fresh file, at the first log call rather than at
        // start, so a run that logs nothing leaves the previous run's file.
        if (!path || !brv::log::LogFile::createEmpty(*path, nullptr)) {
            console("Unable to create log file at: " + (path ? *path : std::string("(null)")));
            return;
        }
        brv::Error error;
        handle = brv::log::LogFile::openForAppending(*path, &error).release();
        if (!handle) console("Unable to open log file at: " + *path + ", error: " + error.message());
    });
    return handle;
}

const brv::log::SystemLog& defaultLog(const brv::Bundle& bundle) {
    // Never freed, like the log file: logging may outlive static destruction.
    static auto* mutex = new std::mutex;
    static auto* handles = new std::map<const brv::Bundle*, std::unique_ptr<brv::log::SystemLog>>;
    std::lock_guard g(*mutex);
    auto& slot = (*handles)[&bundle];
    if (!slot) slot = std::make_unique<brv::log::SystemLog>(bundle.info().identifier, "");
    return *slot;
}

}  // namespace groundwork
