/*
 * Tries the checks on what a client sends: identifiers, slide image names, the capture folder and
 * the path of a saved deck. The first two answer true for good input. The folder and document
 * checks return an error instead, so there EXPECT_FALSE means accepted and EXPECT_TRUE means
 * refused. The last two tests build real folders, because the document check looks at the disk as
 * well as at the text of the path.
 */
#include "deckhand/KeynoteCaptureInputChecks.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

const std::string kRecording = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kPresentation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

TEST(KeynoteCaptureInputChecksTest, IdentifiersAndSlideNames) {
    EXPECT_TRUE(isCanonicalUUID(kRecording));
    EXPECT_TRUE(isCanonicalUUID("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    // Each text breaks one rule: empty, a path in front, a digit short, a hyphen moved to the end,
    // a letter beyond F, and braces. The one with the moved hyphen still has 36 characters, so
    // checking the length alone would pass it.
    for (const char* bad : {"", "../0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950",
                            "0F8FAD5BD9CB-469F-A165-70867728950E-", "0F8FAD5B-D9CB-469F-A165-70867728950G",
                            "{0F8FAD5B-D9CB-469F-A165-70867728950E}"})
        EXPECT_FALSE(isCanonicalUUID(bad)) << bad;

    // Three digits are the least, and a fourth is allowed.
    for (const char* good : {"slide.001.jpg", "slide.042.jpg", "slide.1234.jpg"})
        EXPECT_TRUE(isSlideImageFileName(good)) << good;
    // The last entry ends in a line break, which a pattern that stops at the end of the line would
    // let through.
    for (const char* bad : {"slide.01.jpg", "slide.001.jpeg", "../slide.001.jpg", "slide.001.jpg/..", "Slide.001.jpg",
                            "slide.0a1.jpg", "slide..jpg", "slide.001.jpg\n"})
        EXPECT_FALSE(isSlideImageFileName(bad)) << bad;
}

TEST(KeynoteCaptureInputChecksTest, CaptureFolderMustBeTheRecordingsOwn) {
    // The one accepted form; each line below changes a single thing about it.
    EXPECT_FALSE(checkCaptureFolder("/home/u/Recordings/" + kRecording, kRecording));
    EXPECT_TRUE(checkCaptureFolder("/home/u/Recordings/" + kRecording, "not-a-uuid"));
    EXPECT_TRUE(checkCaptureFolder("/home/u/../u/Recordings/" + kRecording, kRecording));
    EXPECT_TRUE(checkCaptureFolder("Recordings/" + kRecording, kRecording));
    EXPECT_TRUE(checkCaptureFolder("/home/u/Recordings/" + kRecording + "/..", kRecording));
    EXPECT_TRUE(checkCaptureFolder("/home/u/Recordings/other", kRecording));
    // The doubled slash leads to the same folder on disk, but the path has to be in its plain form
    // as text.
    EXPECT_TRUE(checkCaptureFolder("/home/u//Recordings/" + kRecording, kRecording));
}

TEST(KeynoteCaptureInputChecksTest, PresentationDocumentMustLieInItsPresentationFolder) {
    namespace fs = std::filesystem;
    brv::test::TempDir dir;
    fs::path recording = dir.path() / kRecording;
    fs::create_directories(recording / kPresentation);
    std::string good = (recording / kPresentation / (kPresentation + ".key")).string();
    std::ofstream(good) << "deck";
    EXPECT_FALSE(checkPresentationDocument(good));

    // The second path leads to the very deck accepted above and is refused for its dot-dot step.
    // The third has a parent that is not a recording identifier, and the last differs from the
    // good path by a slash at the end.
    const std::string bad[] = {
        (recording / kPresentation / "other.key").string(),
        (recording / kPresentation / ".." / kPresentation / (kPresentation + ".key")).string(),
        (dir.path() / "x" / kPresentation / (kPresentation + ".key")).string(),
        "relative/" + kRecording + "/" + kPresentation + "/" + kPresentation + ".key",
        (recording / kPresentation / (kPresentation + ".key")).string() + "/",
    };
    for (const auto& path : bad) EXPECT_TRUE(checkPresentationDocument(path)) << path;
}

// Links named like the folders they stand for: what each component is counts.
TEST(KeynoteCaptureInputChecksTest, LinksOnTheWayToTheDeckAreRefusedWhateverTheyAreCalled) {
    namespace fs = std::filesystem;
    brv::test::TempDir dir;
    const std::string deckName = kPresentation + ".key";
    // The target has properly named folders and a real deck, so a check that followed the links
    // would find nothing wrong.
    fs::path elsewhere = dir.path() / "elsewhere" / kRecording / kPresentation;
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / deckName) << "deck";

    struct Case {
        const char* what;
        // Builds the tree for one case under the given root and returns the path of the deck to
        // check.
        std::function<fs::path(const fs::path& root)> plant;
    };
    // The link sits at a different level each time, while the text of all three paths has the
    // accepted shape. A refusal can therefore come only from looking at what each component is.
    const Case cases[] = {
        {"the presentation folder",
         [&](const fs::path& root) {
             fs::create_directories(root / kRecording);
             fs::create_directory_symlink(elsewhere, root / kRecording / kPresentation);
             return root / kRecording / kPresentation / deckName;
         }},
        {"the recording folder",
         [&](const fs::path& root) {
             fs::create_directories(root);
             // Links to the parent, so that the presentation folder is still found one level below
             // the link.
             fs::create_directory_symlink(elsewhere.parent_path(), root / kRecording);
             return root / kRecording / kPresentation / deckName;
         }},
        {"the deck",
         [&](const fs::path& root) {
             fs::create_directories(root / kRecording / kPresentation);
             fs::create_symlink(elsewhere / deckName, root / kRecording / kPresentation / deckName);
             return root / kRecording / kPresentation / deckName;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A root of its own for each case, case1 to case3, since a link cannot be created where an
        // earlier case has already put a folder.
        fs::path deck = c.plant(dir.path() / ("case" + std::to_string(++n)));
        EXPECT_TRUE(checkPresentationDocument(deck.string())) << c.what << " is a link";
    }
}

}  // namespace
}  // namespace keynote
