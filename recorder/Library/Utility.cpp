#include "Utility.h"

#include <QProcess>
#include <QStringList>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "BRVLog.h"

namespace recorder {

using groundwork::BRVLog;

bool fileIsValidUploadFile(const std::string& path, std::string* invalidReason) {
    if (path.empty()) return false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        BRVLog("%s - Failed to get attributes for file at %s.  File will not be added to upload job.  Error = %s",
               __func__, path.c_str(), std::strerror(errno));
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

void createZipArchive(const std::string& archivePath, const std::string& directory,
                      const std::vector<std::string>& fileNames) {
    QStringList arguments{QString::fromStdString(archivePath), QStringLiteral("-r")};
    for (auto& name : fileNames) arguments << QString::fromStdString(name);
    QProcess zip;
    zip.setWorkingDirectory(QString::fromStdString(directory));
    zip.start(QStringLiteral("/usr/bin/zip"), arguments);
    zip.waitForFinished(-1);
    BRVLog("%s", zip.readAllStandardOutput().constData());
    BRVLog("%s", zip.readAllStandardError().constData());
    if (zip.exitStatus() != QProcess::NormalExit || zip.exitCode() != 0) {
        BRVLog("Failed to run zip command (exit status %i)", zip.exitCode());
    }
}

}  // namespace recorder
