// brvr-dump: prints raw sample files (.brvra, .brvrv) and audio level files
// (.hist.dat) as text, for tests and for anyone looking into a recording.
//
//   brvr-dump [--payload N] [--annexb OUT] FILE...
//
// --payload N shows the first N bytes of every record's payload in hex.
// --annexb OUT writes a video file's H.264 as an Annex B stream to OUT (for
// ffprobe or ffplay); with several files, the last video file wins.
// The exit status is 1 when a file cannot be read or is damaged.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/tools/brvr-dump/RawSampleFileDump.h"

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int usage() {
    std::fprintf(stderr, "usage: brvr-dump [--payload N] [--annexb OUT] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    brvr::dump::DumpOptions options;
    std::string annexBPath;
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
        if (arg == "--annexb") {
            if (i + 1 >= argc) return usage();
            annexBPath = argv[++i];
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
        if (!annexBPath.empty() && parsed.videoFormat) {
            std::ofstream out(annexBPath, std::ios::binary | std::ios::trunc);
            const std::string stream = brvr::dump::annexBStream(parsed);
            out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
            if (!out) {
                std::fprintf(stderr, "brvr-dump: cannot write %s\n", annexBPath.c_str());
                status = 1;
            }
        }
    }
    return files ? status : usage();
}
