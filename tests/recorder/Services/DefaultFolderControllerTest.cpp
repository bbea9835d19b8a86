// The default folder against devserver's sign-in replies, whose preset the
// server's fixture sets; the settings in a private file.
#include <gtest/gtest.h>

#include "recorder/Services/DefaultFolderController.h"
#include "tests/support/SignedInSite.h"

using namespace brivaro;

namespace {

constexpr const char* kServerDefault = "74944c11-659d-470f-8e9b-7cda6d347515";  // the fixture's first folder
constexpr const char* kFolderQ = "7e52c243-b593-414e-800a-aa086a42194b";
constexpr const char* kFolderP = "1f8eeeea-a845-461c-a3a9-b1c6e2500d78";

}  // namespace

TEST(DefaultFolderControllerTest, APresetWinsOnceThenTheDefaultAnotherPresetWinsAgainAndNoneIsForgotten) {
    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    ASSERT_NO_FATAL_FAILURE(site.start({{"presetFolderId", kFolderP}}));
    if (IsSkipped()) return;
    DefaultFolderController controller(site.controller, site.settings);
    EXPECT_FALSE(controller.defaultFolderId());

    struct Step {
        const char* preset;  // "" for none
        const char* expected;
    };
    const Step steps[] = {
        {kFolderP, kFolderP},        // first seen: the preset
        {kFolderP, kServerDefault},  // seen before: the server's default
        {kFolderQ, kFolderQ},        // another preset
        {"", kServerDefault},        // none: the default, and the setting goes
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.preset);
        site.startServer({{"presetFolderId", step.preset}});
        site.signIn();
        EXPECT_EQ(controller.defaultFolderId(), step.expected);
        const auto kept = site.settings.stringForKey("PresetFolderId");
        if (*step.preset) {
            EXPECT_EQ(kept, step.preset);
        } else {
            EXPECT_FALSE(kept);
        }
        site.signOut();
        EXPECT_FALSE(controller.defaultFolderId());
    }
}

TEST(DefaultFolderControllerTest, ARecordedFolderBecomesTheDefaultOnlyWhileSignedIn) {
    brv::test::SignedInSite site{DEVSERVER_FIXTURE};
    ASSERT_NO_FATAL_FAILURE(site.start({{"presetFolderId", ""}}));
    if (IsSkipped()) return;
    DefaultFolderController controller(site.controller, site.settings);

    controller.recordingCompletedToFolderWithId(std::string(kFolderQ));
    EXPECT_FALSE(controller.defaultFolderId()) << "signed out";
    site.signIn();
    EXPECT_EQ(controller.defaultFolderId(), kServerDefault);
    controller.recordingCompletedToFolderWithId(std::string(kFolderQ));
    EXPECT_EQ(controller.defaultFolderId(), kFolderQ);
    controller.recordingCompletedToFolderWithId(std::nullopt);
    EXPECT_EQ(controller.defaultFolderId(), kFolderQ);

    // The next change of the signed-in state recomputes it from the server.
    site.signOut();
    site.signIn();
    EXPECT_EQ(controller.defaultFolderId(), kServerDefault);
}
