/*
 * Callback interface through which an upload operation reports its progress, failures and end to
 * whoever implements it. Each call passes the operation itself and the recording. Calls about one
 * file name that file too, and those that report a failure or a restart carry the error behind it.
 * The methods return nothing, so an implementer cannot steer the operation by a return value.
 */
#pragma once

// What an upload operation tells the job service of each step of its run.

#include <cstdint>
#include <optional>
#include <string>

#include "base/Error.h"

namespace liftwell {

// A forward declaration is enough, since only pointers to the operation appear here.
class BRVFileUploadOperation;

class BRVFileUploadOperationDelegate {
public:
    // Virtual, so that deleting an implementer through this interface runs its own destructor.
    virtual ~BRVFileUploadOperationDelegate() = default;
    virtual void operationUploadedBytes(BRVFileUploadOperation* operation, std::uint64_t uploadedBytes,
                                        const std::string& file, const std::string& recording) = 0;
    // The offset is 64 bits wide, so positions past 4 GiB can be reported.
    virtual void operationFailedToUploadBytesAtOffset(BRVFileUploadOperation* operation, std::uint64_t offset,
                                                      const std::string& file, const std::string& recording,
                                                      const brv::Error& error) = 0;
    virtual void operationClosedFile(BRVFileUploadOperation* operation, const std::string& file,
                                     const std::string& recording) = 0;
    virtual void operationFailedToCloseFile(BRVFileUploadOperation* operation, const std::string& file,
                                            const std::string& recording, const brv::Error& error) = 0;
    // `file` is nothing when the chunk size could not be had.
    virtual void operationFailedToInitializeUploadOfFile(BRVFileUploadOperation* operation,
                                                         const std::optional<std::string>& file,
                                                         const std::string& recording, const brv::Error& error) = 0;
    // Names no file, because it speaks for the recording as a whole.
    virtual void fileUploadOperationCompleted(BRVFileUploadOperation* operation, const std::string& recording) = 0;
    // Carries an error although the upload begins again: it tells why the restart was needed.
    virtual void operationRestartedUploadOfFile(BRVFileUploadOperation* operation, const std::string& file,
                                                const std::string& recording, const brv::Error& error) = 0;
    virtual void operationFailedToVerifyFile(BRVFileUploadOperation* operation, const std::string& file,
                                             const std::string& recording, const brv::Error& error) = 0;
};

}  // namespace liftwell
