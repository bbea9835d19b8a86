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

// The zip tool createZipArchive runs unless told otherwise.
inline constexpr const char* kZipToolPath = "/usr/bin/zip";
// The error domain of a zip that did not make its archive.
inline constexpr const char* kZipErrorDomain = "BRVZipErrorDomain";
enum ZipErrorCode : long { kZipToolDidNotStart = 1, kZipToolFailed = 2 };

// Runs the zip tool in `directory` with the archive path, "-r", "--" and the
// entries (relative to `directory`) and waits for it. "--" ends the options,
// so an entry named like one ("-r.txt") is archived as a file. True when the
// tool ran and exited with 0; otherwise false with *error set (a missing tool
// included), and the tool's output logged.
bool createZipArchive(const std::string& archivePath, const std::string& directory,
                      const std::vector<std::string>& fileNames, brv::Error* error,
                      const std::string& zipTool = kZipToolPath);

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
