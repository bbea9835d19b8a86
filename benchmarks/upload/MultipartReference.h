// A reference client for the store's multipart path: libcurl uploading the
// same files the way brivarod does (files above the multipart threshold in
// parts of the same size through pre-signed part URLs, a fixed number of
// transfers at a time across files, each file completed with the XML list
// while the next file's parts go on), so a gap between brivarod and single
// curl PUTs can be split into what the store's multipart handling costs and
// what the daemon adds.
#pragma once

#include "DataSet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devserver {
class ObjectStore;
}

namespace upload_bench {

struct MultipartReferenceSettings {
    std::string keyPrefix;  // e.g. "bench-curl-multipart/"
    std::string caPath;     // trusted for the store's certificate
    std::uint64_t partSize = 5 << 20;
    std::uint64_t multipartThreshold = 5 << 20;  // larger files go in parts
    int concurrentTransfers = 4;
};

struct MultipartReferenceResult {
    bool ok = false;
    std::string failure;
    double seconds = 0;
    double cpuSeconds = 0;  // of the transfer and completion threads
    int parts = 0;
    int singlePuts = 0;
};

// The name of the transfer threads, so their CPU can be told apart.
inline constexpr const char* kMultipartThreadName = "mp-curl";

MultipartReferenceResult runMultipartReference(devserver::ObjectStore& store, const std::vector<DataFile>& files,
                                               const MultipartReferenceSettings& settings);

}  // namespace upload_bench
