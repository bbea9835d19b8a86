#pragma once

// The daemon's settings. Each one can be overridden by a value stored in the
// daemon's user defaults under its stored name (the key's name with the first
// letter upper-cased, "PartSize" for partSize); nothing is cached, so a
// changed value takes effect at its next read. A stored value that cannot be
// used reads as the built-in default, with a line in the daemon log.

#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

namespace brv {
class UserDefaults;
}

namespace brivarod {

class Config {
public:
    // Declaration order is registration order.
    enum class Key {
        archiveDirectory,
        initiateUploadPath,
        signedUrlsPath,
        resetUploadPath,
        updateUploadPath,
        completeUploadPath,
        concurrentUploadLimit,
        concurrentLogUploadLimit,
        maximumLogUploadFailures,
        batchedPartSignedUrlLimit,
        fileUploadPartsPerProgressReport,
        partSize,
        removeLogArchiveAfterUpload,
        urlSessionTimeoutSecond,
        // Linux only: an extra PEM bundle of trusted certificate authorities,
        // on top of the system's. Empty = the system's trust only.
        caBundlePath,
    };

    static const std::vector<Key>& allKeys();
    static std::string rawValue(Key key);
    static std::optional<Key> keyWithRawValue(const std::string& rawValue);
    // The stored name.
    static std::string description(Key key);
    static QVariant defaultValue(Key key);

    // Makes the daemon's data folder (mode 0700) when missing; false, with a
    // line in the daemon log, when it cannot be made. The program's start-up
    // ends on that.
    static bool prepareArchiveDirectory();
    // The daemon's data folder, made when missing; a failure is logged as by
    // prepareArchiveDirectory and the path returned all the same.
    static std::string archiveDirectory();
    // The same without ending the process: nothing and the error on failure.
    static std::optional<std::string> makeArchiveDirectory(brv::Error* error);
    static std::string archivedRecordingUploadStateURL();  // <archive>/state.json
    static std::string archivedLogUploadStateURL();        // <archive>/log-uploads-state.json

    static std::string initiateUploadPath();
    static std::string signedUrlsPath();
    static std::string resetUploadPath();
    static std::string updateUploadPath();
    static std::string completeUploadPath();
    // The four limits below are at least 1.
    static long long concurrentUploadLimit();
    static long long concurrentLogUploadLimit();
    static long long batchedPartSignedUrlLimit();
    static long long fileUploadPartsPerProgressReport();
    static std::uint64_t maximumLogUploadFailures();
    static std::uint64_t partSize();
    static bool removeLogArchiveAfterUpload();
    static double urlSessionTimeoutSecond();
    static std::string caBundlePath();

    // Where settings are read; nullptr restores the daemon's standard defaults.
    static void setUserDefaults(brv::UserDefaults* defaults);
};

}  // namespace brivarod
