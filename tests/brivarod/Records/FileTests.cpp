// Cutting files into parts and the file's keyed form.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <QJsonDocument>

#include "brivarod/Config.h"
#include "brivarod/File.h"
#include "settings/UserDefaults.h"
#include "tests/support/TestFiles.h"

namespace brivarod {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// A sparse file of the given size: the bytes are never read.
std::string makeFile(const brv::test::TempDir& dir, const std::string& name, std::uint64_t size) {
    const auto path = (dir.path() / name).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
}

struct Split {
    std::uint64_t offset, size;
};

struct SplitCase {
    const char* name;
    std::uint64_t fileSize;
    std::uint64_t configuredPartSize;
    std::vector<Split> parts;
};

const SplitCase kSplits[] = {
    {"empty file has no parts", 0, 5 * MiB, {}},
    {"one byte", 1, 5 * MiB, {{0, 1}}},
    {"five MiB and a byte", 5 * MiB + 1, 5 * MiB, {{0, 5 * MiB}, {5 * MiB, 1}}},
    {"exact multiple has no short part", 10 * MiB, 5 * MiB, {{0, 5 * MiB}, {5 * MiB, 5 * MiB}}},
    {"twelve MiB", 12 * MiB, 5 * MiB, {{0, 5 * MiB}, {5 * MiB, 5 * MiB}, {10 * MiB, 2 * MiB}}},
    {"a smaller setting is raised to five MiB", 6 * MiB, 1 * MiB, {{0, 5 * MiB}, {5 * MiB, 1 * MiB}}},
    {"a zero setting is raised to five MiB", 5 * MiB, 0, {{0, 5 * MiB}}},
    {"a larger setting is used", 17 * MiB, 8 * MiB, {{0, 8 * MiB}, {8 * MiB, 8 * MiB}, {16 * MiB, 1 * MiB}}},
};

TEST(File, MakesParts) {
    brv::test::TempDir dir;
    for (const auto& c : kSplits) {
        const auto path = makeFile(dir, "f", c.fileSize);
        File file(path, "f");
        brv::Error error;
        ASSERT_TRUE(file.makeParts(c.configuredPartSize, &error)) << c.name << ": " << error.message();
        ASSERT_EQ(file.parts.size(), c.parts.size()) << c.name;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(file.parts[i], (Part{path, static_cast<std::int64_t>(i + 1), c.parts[i].offset, c.parts[i].size}))
                << c.name << ", part " << i + 1;
        }
    }
}

// The part size comes from the daemon's settings.
class FileWithSettings : public testing::Test {
protected:
    void SetUp() override { Config::setUserDefaults(&defaults); }
    void TearDown() override { Config::setUserDefaults(nullptr); }

    brv::test::TempDir dir;
    brv::UserDefaults defaults{(dir.path() / "brivarod.ini").string()};
};

TEST_F(FileWithSettings, DefaultPartSizeIsFiveMebibytes) {
    File file(makeFile(dir, "f", 5 * MiB + 1), "f");
    ASSERT_TRUE(file.makeParts(nullptr));
    ASSERT_EQ(file.parts.size(), 2u);
    EXPECT_EQ(file.parts[1], (Part{file.path, 2, 5 * MiB, 1}));
}

TEST_F(FileWithSettings, UsesTheConfiguredPartSize) {
    defaults.setInteger(Config::description(Config::Key::partSize), 8 * MiB);
    File file(makeFile(dir, "f", 9 * MiB), "f");
    ASSERT_TRUE(file.makeParts(nullptr));
    ASSERT_EQ(file.parts.size(), 2u);
    EXPECT_EQ(file.parts[1], (Part{file.path, 2, 8 * MiB, 1 * MiB}));
}

TEST(File, SplitsFilesBeyondFourGibibytes) {
    brv::test::TempDir dir;
    File file(makeFile(dir, "big", 5 * 1024 * MiB + 3), "big");
    ASSERT_TRUE(file.makeParts(5 * MiB, nullptr));
    ASSERT_EQ(file.parts.size(), 1025u);
    EXPECT_EQ(file.parts.back(), (Part{file.path, 1025, 5 * 1024 * MiB, 3}));
}

TEST(File, SecondCallKeepsTheFirstParts) {
    brv::test::TempDir dir;
    const auto path = makeFile(dir, "f", 6 * MiB);
    File file(path, "f");
    ASSERT_TRUE(file.makeParts(5 * MiB, nullptr));
    const auto first = file.parts;
    makeFile(dir, "f", 20 * MiB);
    EXPECT_TRUE(file.makeParts(5 * MiB, nullptr));
    EXPECT_EQ(file.parts, first);
}

TEST(File, MissingFileFailsWithTheSystemErrorAndNoParts) {
    brv::test::TempDir dir;
    File file((dir.path() / "gone").string(), "gone");
    brv::Error error;
    EXPECT_FALSE(file.fileSize(&error));
    EXPECT_EQ(error.code(), ENOENT);
    brv::Error makeError;
    EXPECT_FALSE(file.makeParts(5 * MiB, &makeError));
    EXPECT_EQ(makeError.code(), ENOENT);
    EXPECT_TRUE(file.parts.empty());
}

TEST(File, DescribesItself) { EXPECT_EQ(File("/r/a.mp4", "a.mp4").description(), "file: /r/a.mp4"); }

TEST(File, EncodesWithSortedKeys) {
    File file("/r/a.mp4", "a.mp4");
    file.parts = {Part{"/r/a.mp4", 1, 0, 5242880}, Part{"/r/a.mp4", 2, 5242880, 7}};
    EXPECT_EQ(QJsonDocument(file.encode()).toJson(QJsonDocument::Compact).toStdString(),
              R"({"parts":[{"number":1,"offset":0,"path":"/r/a.mp4","size":5242880},)"
              R"({"number":2,"offset":5242880,"path":"/r/a.mp4","size":7}],"path":"/r/a.mp4",)"
              R"("pathRelativeToRecording":"a.mp4"})");
}

TEST(File, DecodesItsOwnFormInAnyKeyOrder) {
    const char* json = R"({"pathRelativeToRecording":"k1_et/k1.key","path":"/r/K1/K1.key.zip",)"
                       R"("parts":[{"size":3,"path":"/r/K1/K1.key.zip","offset":0,"number":1}]})";
    std::string error;
    auto file = File::decode(QJsonDocument::fromJson(json).object(), &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->path, "/r/K1/K1.key.zip");
    EXPECT_EQ(file->pathRelativeToRecording, "k1_et/k1.key");
    ASSERT_EQ(file->parts.size(), 1u);
    EXPECT_EQ(file->parts[0], (Part{"/r/K1/K1.key.zip", 1, 0, 3}));
}

TEST(File, RefusesDamagedForms) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"path":"/a","pathRelativeToRecording":"a"})", "Missing key \"parts\""},
        {R"({"parts":[],"pathRelativeToRecording":"a"})", "Missing key \"path\""},
        {R"({"parts":[],"path":"/a"})", "Missing key \"pathRelativeToRecording\""},
        {R"({"parts":{},"path":"/a","pathRelativeToRecording":"a"})", "Wrong type for key \"parts\""},
        {R"({"parts":[{"number":1,"offset":0,"path":"/a"}],"path":"/a","pathRelativeToRecording":"a"})",
         "Missing key \"size\""},
        // Parts that do not tile the file from its start.
        {R"({"parts":[{"number":2,"offset":0,"path":"/a","size":1}],"path":"/a","pathRelativeToRecording":"a"})",
         "Inconsistent part list for key \"parts\": part: 2, of file: /a (offset: 0 size: 1)"},
        {R"({"parts":[{"number":1,"offset":0,"path":"/b","size":1}],"path":"/a","pathRelativeToRecording":"a"})",
         "Inconsistent part list for key \"parts\": part: 1, of file: /b (offset: 0 size: 1)"},
        {R"({"parts":[{"number":1,"offset":0,"path":"/a","size":4},{"number":2,"offset":5,"path":"/a","size":1}],)"
         R"("path":"/a","pathRelativeToRecording":"a"})",
         "Inconsistent part list for key \"parts\": part: 2, of file: /a (offset: 5 size: 1)"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(File::decode(QJsonDocument::fromJson(c.json).object(), &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

}  // namespace
}  // namespace brivarod
