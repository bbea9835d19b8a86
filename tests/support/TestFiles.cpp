/*
 * Makes and removes temporary folders and reads whole files.
 */
#include "tests/support/TestFiles.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brv::test {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name into pattern itself; when it fails, path_ stays empty, so
    // isValid() is false and nothing gets removed.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (isValid()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace brv::test
