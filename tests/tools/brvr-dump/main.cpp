// brvr-dump: prints raw sample files (.brvra, .brvrv) and audio level files
// (.hist.dat) as text, for tests and for anyone looking into a recording.
//
//   brvr-dump [--payload N] FILE...
//
// --payload N shows the first N bytes of every record's payload in hex.
// The exit status is 1 when a file cannot be read or is damaged.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "RawSampleFileDump.h"

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: brvr-dump [--payload N] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    brvr::dump::DumpOptions options;
    int status = 0;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--payload") {
            if (i + 1 >= argc) return usage();
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (!end || *end) return usage();
            options.payloadBytes = n;
            continue;
        }
        if (arg == "-h" || arg == "--help") return usage();
        ++files;
        std::ifstream in(arg, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "brvr-dump: cannot open %s\n", arg.c_str());
            status = 1;
            continue;
        }
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("file: %s\n", arg.c_str());
        if (endsWith(arg, ".hist.dat")) {
            std::fputs(brvr::dump::dumpHistFile(bytes).c_str(), stdout);
            continue;
        }
        const auto parsed = brvr::dump::parseRawSampleFile(bytes);
        std::fputs(brvr::dump::dumpRawSampleFile(parsed, options).c_str(), stdout);
        if (!parsed.error.empty()) status = 1;
    }
    return files ? status : usage();
}
