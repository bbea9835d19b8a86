// The recording the benchmark uploads: incompressible bytes from a fast
// generator (TLS and the store see no pattern to exploit), with each file's
// MD5 taken while it is written so that uploads can be checked afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upload_bench {

struct DataFile {
    std::string name;  // relative to the recording folder
    std::string path;
    std::uint64_t size = 0;
    std::string md5Hex;
};

// Two large files of 600 MiB and six smaller ones sharing 848 MiB (2 GiB in
// all), every size multiplied by `scale`. One small file stays under the
// storage's 5 MiB part size at full scale, so the set has direct and
// multipart uploads.
std::vector<std::uint64_t> dataSetSizes(double scale);

// Writes the files into `folder`; false with a reason on failure.
bool makeDataSet(const std::string& folder, double scale, std::vector<DataFile>* files, std::string* error);

std::uint64_t totalBytes(const std::vector<DataFile>& files);

}  // namespace upload_bench
