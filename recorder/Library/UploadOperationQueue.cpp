#include "recorder/Library/UploadOperationQueue.h"

#include <algorithm>
#include <thread>

namespace recorder {

std::size_t UploadOperationQueue::defaultMaxConcurrentOperationCount() {
    return std::max(1U, std::thread::hardware_concurrency()) + 1;
}

UploadOperationQueue::UploadOperationQueue(std::size_t maxConcurrentOperationCount)
    : pool_("upload-operations", maxConcurrentOperationCount) {}

}  // namespace recorder
