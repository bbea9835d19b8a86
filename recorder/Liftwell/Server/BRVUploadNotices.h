#pragma once

// The notices of one upload operation to its delegate. Each goes out in a
// later turn of its queue, in the order made, keeps the operation alive until
// then, and reaches the delegate only if it is still set then.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVFileUploadOperationDelegate.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"

namespace liftwell {

class BRVUploadNotices {
public:
    BRVUploadNotices(BRVFileUploadOperation& operation, std::string recording, BRVCallbackQueue queue);

    void setDelegate(BRVFileUploadOperationDelegate* delegate) { delegate_ = delegate; }
    void setQueue(BRVCallbackQueue queue) { queue_ = std::move(queue); }

    void uploaded(const std::string& file, std::uint64_t bytes);
    void uploadFailed(const std::string& file, std::uint64_t offset, const brv::Error& error);
    void closed(const std::string& file);
    void closeFailed(const std::string& file, const brv::Error& error);
    // No file when the chunk size could not be had.
    void initFailed(const std::optional<std::string>& file, const brv::Error& error);
    void restarted(const std::string& file, const brv::Error& error);
    void verifyFailed(const std::string& file, const brv::Error& error);
    void completed();

private:
    using Notice = std::function<void(BRVFileUploadOperationDelegate&, BRVFileUploadOperation*)>;
    void send(Notice notice);

    BRVFileUploadOperation& operation_;
    std::string recording_;
    BRVCallbackQueue queue_;
    BRVFileUploadOperationDelegate* delegate_ = nullptr;
};

}  // namespace liftwell
