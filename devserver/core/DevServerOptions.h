// devserver's settings and its command line.
#pragma once

#include "devserver/Service.h"

#include "base/Clock.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

struct DevServerOptions {
    int port = 0;             // 0: the system chooses
    std::string stateDir;     // "" : $XDG_STATE_HOME/brivaro-devserver (or ~/.local/state/...)
    std::string fixturePath;  // "" : the fixture in the source tree
    bool keepState = false;   // save/load each group's records in the state folder
    bool plainHttp = false;
    size_t maxBodyBytes = 64 * 1024 * 1024;
    std::vector<std::string> faults;  // rule texts, see Faults.h
    std::string requestLogPath;       // "" : <state>/requests.jsonl

    // The object store. With no endpoint devserver starts s3rver itself.
    enum class Store { Spawn, External, None };
    Store store = Store::Spawn;
    std::string storeEndpoint;
    std::string storeBucket = "brivaro-uploads";
    // s3rver's own key pair is the default; --store-secret-key-file replaces it.
    std::string storeAccessKey = "S3RVER";
    std::string storeSecretKey = "S3RVER";
    bool directStore = false;  // hand out the store's own URLs, not the front's
    std::string nodePath = "node";

    std::string controlToken;  // "" : a fresh random one
    std::vector<ServiceFactory> services;
};

struct CommandLine {
    DevServerOptions options;
    bool showHelp = false;
    bool showVersion = false;
    bool listRoutes = false;
};

// Parses argv (without argv[0]). On a bad argument returns nullopt and says why.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string* error);
std::string helpText();

std::string defaultStateDir();

}  // namespace devserver
