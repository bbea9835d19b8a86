/*
 * Checks the raw sample file dumper both through its functions and as a command-line program. One
 * small hand-written audio file is the base for nearly everything: it is parsed whole and its text
 * compared, then cut or altered at chosen offsets to reach the parser's error messages. The last
 * test writes the same bytes to disk and runs the tool on them, so a changed layout in the sample
 * text shifts the offsets expected throughout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/recorder/Recording/files/GoldenBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/tools/brvr-dump/RawSampleFileDump.h"

namespace {

// An audio file written by hand from the layout: header, wave format, one
// absolute and one relative record.
const char* kAudioFile = R"(
    52 56 52 42  01 00 00 00
    FF FF FF FF FF FF FF FF  FF FF FF FF FF FF FF FF
    00 80 3E D5 DE B1 9D 01
    FF FF FF FF FF FF FF FF
    61 75 64 73 00 00 10 00 80 00 00 AA 00 38 9B 71
    FF 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71
    00 00 00 00  01 00 00 00  00 00 00 00
    81 9F 58 05 56 C3 CE 11 BF 01 00 AA 00 55 59 5A
    00 10 00 00  14 00 00 00
    FF 00 02 00 44 AC 00 00 E0 2E 00 00 01 00 10 00 02 00 12 10
    9C 0C 02 00 00 00  00 00 00 00 00 00 00 00  07 8B 03 00 00 00 00 00  21 1A
    9C 14 01 00 00 00  07 8B 03 00  07 8B 03 00  21
)";

// The offsets follow from the layout: a 108-byte header and a 20-byte wave format put record 0 at
// 128. Its 6-byte record header, two 8-byte times and 2 payload bytes put record 1 at 152. Record
// 1 holds 4-byte differences: 232199 added to record 0's start of 0 gives its start, and its end
// comes out at 464398.
TEST(BrvrDump, PrintsHeaderFormatAndResolvedRecordTimes) {
    const auto file = brvr::dump::parseRawSampleFile(hexBytes(kAudioFile));
    EXPECT_EQ(file.error, "");
    ASSERT_TRUE(file.audio);
    ASSERT_EQ(file.records.size(), 2u);
    const std::string text = brvr::dump::dumpRawSampleFile(file, {4});
    for (const std::string expected : {
             "magic: 0x42525652\n",
             "rtStartWallTime: 116444736000000000 (1970-01-01T00:00:00.0000000Z)\n",
             "rtEndWallTime: -1 (not closed)\n",
             "majortype: 73647561-0000-0010-8000-00AA00389B71 (audio)\n",
             "subtype: 000000FF-0000-0010-8000-00AA00389B71 (raw AAC)\n",
             "formattype: 05589F81-C356-11CE-BF01-00AA0055595A (wave format)\n",
             "wave format: tag=0x00FF channels=2 samplesPerSec=44100 avgBytesPerSec=12000 blockAlign=1 "
             "bitsPerSample=16 cbSize=2 config=12 10\n",
             "record 0: offset=128 flags=0x0C absolute sync start=0 end=232199 size=2 data=21 1A\n",
             "record 1: offset=152 flags=0x14 relative sync start=232199 end=464398 size=1 data=21\n",
             "records: 2\n",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n--- in ---\n" << text;
    }
}

// Parsing has to return with a message for each of these inputs, naming the offset of the record
// at fault where there is one.
TEST(BrvrDump, DamagedFilesGiveAnErrorNotACrash) {
    const std::string good = hexBytes(kAudioFile);
    struct Case {
        std::string bytes;
        const char* error;
    };
    // Offset 128 holds the first record's marker byte, and offset 129 its flags. Flags 0x0C mean
    // absolute and 0x14 relative, so 0x1C carries both the 0x08 and the 0x10 bit and must be
    // refused.
    std::string badMarker = good;
    badMarker[128] = '\x9D';
    std::string bothForms = good;
    bothForms[129] = '\x1C';
    // Each cut ends inside a different part of record 0: 131 leaves 3 of its 6 header bytes, 140
    // leaves 6 of its 16 time bytes, and 151 leaves 1 of its 2 payload bytes.
    const std::vector<Case> cases = {
        {good.substr(0, 100), "file shorter than the 108-byte header"},
        {good.substr(0, 120), "format block runs past the end of the file"},
        {good.substr(0, 131), "record header cut short at offset 128"},
        {good.substr(0, 140), "record times cut short at offset 128"},
        {good.substr(0, 151), "record payload cut short at offset 128"},
        {badMarker, "bad record marker at offset 128"},
        {bothForms, "record at offset 128 is neither relative nor absolute"},
        {std::string(108, '\0'), "not a raw sample file (magic or version)"},
        // A difference that carries the time past the 64-bit range.
        {good.substr(0, 128) + hexBytes("9C 08 00 00 00 00  FF FF FF FF FF FF FF 7F  FF FF FF FF FF FF FF 7F"
                                        "9C 10 00 00 00 00  05 00 00 00  05 00 00 00"),
         "record time out of range at offset 150"},
    };
    for (const auto& c : cases) EXPECT_EQ(brvr::dump::parseRawSampleFile(c.bytes).error, c.error);
}

// Wall times count 100 ns units from 1601, so -10'000'000 is one second before that epoch and must
// borrow from the year rather than print a negative field.
TEST(BrvrDump, WallTimesAroundTheEpochs) {
    EXPECT_EQ(brvr::dump::wallTimeText(0), "1601-01-01T00:00:00.0000000Z");
    EXPECT_EQ(brvr::dump::wallTimeText(116'444'736'000'000'000), "1970-01-01T00:00:00.0000000Z");
    EXPECT_EQ(brvr::dump::wallTimeText(-10'000'000), "1600-12-31T23:59:59.0000000Z");
    // 2000-02-29 12:34:56.5 UTC: 946'684'800 s + 59 days + 45'296.5 s after 1970.
    const int64_t t = 116'444'736'000'000'000 + (946'684'800LL + 59 * 86'400 + 45'296) * 10'000'000 + 5'000'000;
    // Day 59 after 1 January is 29 February (31 + 28 days passed), and 45'296 s is 12 h 34 min 56
    // s.
    EXPECT_EQ(brvr::dump::wallTimeText(t), "2000-02-29T12:34:56.5000000Z");
}

TEST(BrvrDump, CommandLinePrintsFilesAndFailsOnDamage) {
    brv::test::TempDir dir("brvr-dump");
    const auto good = dir.path() / "x.brvra";
    const auto cut = dir.path() / "y.brvra";
    const auto hist = dir.path() / "z.hist.dat";
    // Each temporary stream is closed at the end of its statement, so the bytes are on file before
    // the tool is started.
    std::ofstream(good, std::ios::binary) << hexBytes(kAudioFile);
    std::ofstream(cut, std::ios::binary) << hexBytes(kAudioFile).substr(0, 140);
    std::ofstream(hist, std::ios::binary) << hexBytes("0C FF 00");

    // Standard error is joined to standard output because popen hands back only the latter, and
    // the error text is checked too.
    auto run = [](const std::string& args, int* status) {
        std::string out;
        FILE* p = popen((std::string(BRVR_DUMP_PATH) + " " + args + " 2>&1").c_str(), "r");
        // A failed start leaves the status as it was: -1 before the first run and 0 before the
        // second, neither of which is the value expected there.
        if (!p) return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        *status = WEXITSTATUS(pclose(p));
        return out;
    };
    int status = -1;
    std::string out = run("'" + good.string() + "' '" + hist.string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("records: 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("level 1: 255\n"), std::string::npos) << out;
    EXPECT_NE(out.find("levels: 3\n"), std::string::npos) << out;
    out = run("'" + cut.string() + "'", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("error: record times cut short at offset 128"), std::string::npos) << out;
}

}  // namespace
