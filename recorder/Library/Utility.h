#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"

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

// A message for the user: nothing for no error; "You appear to be offline"
// for code -1009 (the platform's not-connected code, whatever the domain);
// otherwise the error's description.
std::optional<std::string> messageFromError(const std::optional<brv::Error>& error);

// True when the HTTP client refused the server because its certificate did
// not verify (untrusted, unknown root, expired or not yet valid, or a bad
// stapled status), as opposed to any other failure of a secure connection:
// the one failure the user may choose to continue past.
bool isServerCertificateError(const brv::Error& error);

}  // namespace recorder
