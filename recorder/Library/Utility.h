#pragma once

#include <string>
#include <vector>

namespace recorder {

// The application's checks and tools on recording files that the library
// uses before the shell's own utilities exist.

// True when the path is not empty, its attributes can be read and its size
// is not 0. Otherwise *invalidReason is "Missing" (no attributes) or "Empty"
// (size 0); an empty path gives false and no reason. Rejections are logged.
bool fileIsValidUploadFile(const std::string& path, std::string* invalidReason);

// True when `path` names something inside `folder` once both are resolved
// (symbolic links included), and that something is a regular file or not
// there yet: what may be handed to an upload daemon as a file of the folder.
bool isOwnFileOfFolder(const std::string& path, const std::string& folder);

// Runs "/usr/bin/zip" with the archive path, "-r" and the file names inside
// `directory` and waits for it; its output and a failure are logged.
void createZipArchive(const std::string& archivePath, const std::string& directory,
                      const std::vector<std::string>& fileNames);

}  // namespace recorder
