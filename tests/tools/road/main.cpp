// brivaro-road: one recording along the application's whole road without
// windows, against a server and the upload daemons; see Road.h. Progress
// goes to standard output one line per event, for the demo's display.

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/Clock.h"
#include "capture/devices/CaptureProviders.h"
#include "log/LogDateFormatter.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "settings/UserDefaults.h"
#include "tests/tools/road/Road.h"

namespace {

// Goes to standard error, so that standard output holds nothing but progress or the device list.
// The callers choose the exit status, which is 2.
void usage() {
    std::cerr << "usage: brivaro-road --server HOST:PORT --data DIR [--ca FILE] [--user NAME] [--password-file FILE]\n"
                 "       [--folder ID] [--recordings DIR] [--seconds N] [--pause-at N] [--pause-seconds N]\n"
                 "       [--real-devices] [--legacy | --new-api] [--brivarod PATH] [--liftwell-locator DIR]\n"
                 "       [--permissions-script PATH] [--upload-limit SECONDS] [--video-preset NAME]\n"
                 "       brivaro-road --list-devices [--real-devices]\n"
                 "The password is read from --password-file, else from BRIVARO_ROAD_PASSWORD.\n"
                 "The video preset is \"small\" or an engine preset identifier; by default the data folder's\n"
                 "settings.ini names it (VideoPreset), else \"small\".\n";
}

// What the recorder would find: every device of each kind with its id, name
// and formats, the default marked.
int listDevices(brv::capture::CaptureDeviceChoice choice, brv::Clock& clock) {
    using brv::capture::DeviceKind;
    // The registry starts empty and is filled by the install call below. What that call returns is
    // held until the listing is over, so that nothing it owns goes away while the registry is
    // read.
    brv::capture::CaptureDeviceRegistry registry;
    const auto providers =
        brv::capture::installCaptureProviders(brv::UserDefaults::standard(), registry, choice, clock);
    // The order of this table is the order of the printed sections. A kind without devices still
    // gets its title.
    const std::pair<DeviceKind, const char*> kinds[] = {
        {DeviceKind::Microphone, "microphones"}, {DeviceKind::Camera, "cameras"}, {DeviceKind::Screen, "screens"}};
    for (const auto& [kind, title] : kinds) {
        std::cout << title << ":\n";
        // The default is looked up once per kind and compared with each listed device. If none
        // equals it, no line gets the star.
        const auto fallback = registry.defaultDevice(kind);
        for (const auto& device : registry.devices(kind)) {
            std::cout << (device == fallback ? "  * " : "    ") << device->uniqueID() << "  \""
                      << device->localizedName() << "\"";
            // Zero counts as having no display, so the number is left out of that line.
            if (device->displayID() != 0) std::cout << "  display " << device->displayID();
            std::cout << "\n";
            for (const auto& format : device->formats()) std::cout << "        " << format.description() << "\n";
        }
    }
    // Finding no devices is still a success; the caller passes this on as the exit status.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before an event loop can run, so it is made first and lives
    // until main returns.
    QCoreApplication application(argc, argv);
    // Registered before the device listing, which reads the user defaults and returns without
    // reaching runRoad's own call.
    brivaro::registerServiceDefaults();
    road::RoadOptions options;
    // A path fixed when the program is built; it replaces the empty default, and
    // --permissions-script can still override it.
    options.permissionsScriptPath = ROAD_PERMS_SCRIPT;
    // Read before the arguments, so that a password file given on the command line replaces it.
    if (const char* password = std::getenv("BRIVARO_ROAD_PASSWORD")) options.password = password;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i onto the value, and the loop's own increment then moves past it. The value is
        // taken whatever it looks like: "--user --legacy" sets the user name to "--legacy" and
        // leaves the upload choice alone. An option at the very end without its value ends the
        // program with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // A repeated option overwrites the earlier one, and of --legacy and --new-api the later
        // wins. With neither, the choice stays unset and is left to the sign-in result.
        if (arg == "--server")
            options.server = next();
        else if (arg == "--data")
            options.dataFolder = next();
        else if (arg == "--ca")
            options.caBundlePath = next();
        else if (arg == "--user")
            options.userName = next();
        else if (arg == "--password-file") {
            std::string path = next();
            // If the file does not open, the password from the environment stays. An opened file
            // replaces it, even with an empty text.
            if (FILE* file = std::fopen(path.c_str(), "r")) {
                char buffer[256] = {};
                // Takes at most 255 bytes, one less than the buffer.
                const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
                std::fclose(file);
                options.password.assign(buffer, n);
                // Editors end a file with a line break that is not part of the password: "abc\r\n"
                // becomes "abc". Breaks inside the text and trailing spaces are kept.
                while (!options.password.empty() &&
                       (options.password.back() == '\n' || options.password.back() == '\r'))
                    options.password.pop_back();
            }
        } else if (arg == "--folder")
            options.folderId = next();
        else if (arg == "--recordings")
            options.recordingFolder = next();
        else if (arg == "--seconds")
            options.recordSeconds = std::stod(next());
        else if (arg == "--pause-at")
            options.pauseAt = std::stod(next());
        else if (arg == "--pause-seconds")
            options.pauseSeconds = std::stod(next());
        else if (arg == "--list-devices")
            list = true;
        else if (arg == "--real-devices")
            options.devices = brv::capture::CaptureDeviceChoice::Real;
        else if (arg == "--legacy")
            options.newUploadApi = false;
        else if (arg == "--new-api")
            options.newUploadApi = true;
        else if (arg == "--brivarod")
            options.daemonPath = next();
        else if (arg == "--liftwell-locator")
            options.liftwellLocatorDirectory = next();
        else if (arg == "--permissions-script")
            options.permissionsScriptPath = next();
        else if (arg == "--video-preset")
            options.videoPreset = next();
        else if (arg == "--upload-limit")
            options.uploadLimit = std::chrono::seconds(std::stoi(next()));
        else {
            // An unknown argument stops the run before anything is recorded; --help ends up here
            // as well.
            usage();
            return 2;
        }
    }
    // The one clock of the program: the devices, the recording's timetable and every wait.
    brv::Clock& clock = brv::Clock::system();
    // Set before the devices or the session are touched, so that log dates follow the same clock
    // as the recording.
    brv::log::LogDateFormatter::shared().setClock(clock);
    // Comes before the check below because a listing needs neither a server nor a data folder.
    if (list) return listDevices(options.devices, clock);
    if (options.server.empty() || options.dataFolder.empty()) {
        usage();
        return 2;
    }
    // Each line is flushed at once, so that a display reading through a pipe sees events as they
    // happen and not in blocks.
    const road::RoadResult result =
        road::runRoad(options, clock, [](const std::string& line) { std::cout << line << std::endl; });
    // The closing line is printed for a failed run too, with whatever identifiers the result holds
    // by then.
    std::cout << "result " << (result.ok ? "ok" : "failed") << " guid " << result.recordingGuid << " state "
              << result.state << " session " << result.sessionId << " delivery " << result.deliveryId << std::endl;
    // With the usage errors above, a script can tell three outcomes apart: 0 for a good run, 1 for
    // a failed one and 2 for wrong arguments.
    return result.ok ? 0 : 1;
}
