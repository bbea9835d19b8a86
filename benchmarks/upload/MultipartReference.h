// The throughput and CPU reference for brivarod: libcurl uploading the same
// files the way the daemon does, through the same upload API. Each file is
// registered with the API, which decides between one PUT and a multipart
// upload and signs every URL; parts of the daemon's size go up a fixed number
// at a time across files, their URLs asked for in batches of the daemon's
// size, and each file is completed with the store and then with the API while
// the next file's parts go on. What the daemon adds beyond this is its own.
#pragma once

#include "benchmarks/upload/DataSet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace upload_bench {

struct MultipartReferenceSettings {
    std::string apiBase;     // "https://127.0.0.1:PORT", the upload API's server
    std::string authCookie;  // "NAME=VALUE", the sign-in cookie the API takes
    std::string deliveryId;  // the delivery the files are registered with
    std::string namePrefix;  // put before each file's name, e.g. "bench-curl-multipart/"
    std::string caPath;      // trusted for the server's and the store's certificate
    std::uint64_t partSize = 5 << 20;
    int concurrentTransfers = 4;
    int partUrlBatch = 20;  // part URLs asked for in one request
};

struct MultipartReferenceResult {
    bool ok = false;
    std::string failure;
    double seconds = 0;
    double cpuSeconds = 0;  // of every thread that did the reference's work
    int parts = 0;
    int singlePuts = 0;
};

// The name of the transfer threads, so their CPU can be told apart.
inline constexpr const char* kMultipartThreadName = "mp-curl";

MultipartReferenceResult runMultipartReference(const std::vector<DataFile>& files,
                                               const MultipartReferenceSettings& settings);

}  // namespace upload_bench
