#include "recorder/Library/Utility.h"

#include <QProcess>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "http/HttpClient.h"

namespace recorder {

using groundwork::BRVLog;
namespace fs = std::filesystem;

bool isOwnFileOfFolder(const std::string& path, const std::string& folder) {
    std::error_code ec;
    fs::path resolvedFolder = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto [folderEnd, unused] =
        std::mismatch(resolvedFolder.begin(), resolvedFolder.end(), resolved.begin(), resolved.end());
    if (folderEnd != resolvedFolder.end() || resolved == resolvedFolder) return false;
    fs::file_status status = fs::status(resolved, ec);
    return !fs::exists(status) || fs::is_regular_file(status);
}

bool fileIsValidUploadFile(const std::string& path, std::string* invalidReason) {
    if (path.empty()) return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        BRVLog("%s - Failed to get attributes for file at %s.  File will not be added to upload job.  Error = %s",
               __func__, path.c_str(), brv::systemText(errno).c_str());
        if (invalidReason) *invalidReason = "Missing";
        return false;
    }
    if (status.st_size == 0) {
        BRVLog("%s - File size is zero for file at %s.  File will not be added to upload job.", __func__, path.c_str());
        if (invalidReason) *invalidReason = "Empty";
        return false;
    }
    return true;
}

bool createZipArchive(const std::string& archivePath, const std::string& directory,
                      const std::vector<std::string>& fileNames, brv::Error* error, const std::string& zipTool) {
    QStringList arguments{QString::fromStdString(archivePath), QStringLiteral("-r"), QStringLiteral("--")};
    for (const auto& name : fileNames) arguments << QString::fromStdString(name);
    BRVLog("Creating zip in directory %s running %s With arguments %s", directory.c_str(), zipTool.c_str(),
           arguments.join(QLatin1Char(' ')).toUtf8().constData());
    QProcess zip;
    zip.setWorkingDirectory(QString::fromStdString(directory));
    zip.start(QString::fromStdString(zipTool), arguments);
    // waitForFinished reads both pipes while it waits, so a chatty zip never
    // blocks on a full one.
    if (!zip.waitForStarted(-1)) {
        std::string reason = zip.errorString().toStdString();
        BRVLog("Failed to start the zip command %s: %s", zipTool.c_str(), reason.c_str());
        brv::assignError(error, brv::Error(kZipErrorDomain, kZipToolDidNotStart, "Unable to run " + zipTool, reason));
        return false;
    }
    zip.waitForFinished(-1);
    QByteArray output = zip.readAllStandardOutput();
    QByteArray errorOutput = zip.readAllStandardError();
    if (zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0) return true;
    int status = zip.exitStatus() == QProcess::NormalExit ? zip.exitCode() : -1;
    BRVLog("Failed to run zip command (exit status %i)", status);
    BRVLog("zip output: %s\nerror:%s", output.constData(), errorOutput.constData());
    brv::assignError(error, brv::Error(kZipErrorDomain, kZipToolFailed, "Unable to create the archive " + archivePath,
                                       "zip exited with status " + std::to_string(status)));
    return false;
}

namespace {

// The platform's code for "not connected to the internet".
constexpr long kNotConnectedToInternetCode = -1009;
// libcurl's codes for a server certificate that did not verify: the chain or
// its dates (CURLE_PEER_FAILED_VERIFICATION) and the stapled status
// (CURLE_SSL_INVALIDCERTSTATUS). A failed handshake (CURLE_SSL_CONNECT_ERROR)
// or a bad local CA file is no verdict on the server's certificate.
constexpr long kCurlSslInvalidCertStatus = 91;

}  // namespace

std::optional<std::string> messageFromError(const std::optional<brv::Error>& error) {
    if (!error) return std::nullopt;
    if (error->code() == kNotConnectedToInternetCode) return groundwork::BRVLocalizedOfflineMessage.str();
    return error->localizedDescription();
}

bool isServerCertificateError(const brv::Error& error) {
    if (error.domain() != brv::http::kErrorDomain) return false;
    return error.code() == brv::http::kErrorPeerFailedVerification || error.code() == kCurlSslInvalidCertStatus;
}

}  // namespace recorder
