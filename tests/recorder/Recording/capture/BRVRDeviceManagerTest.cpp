/*
 * Drives the device manager with synthetic devices that can be plugged and unplugged, and checks
 * its list, its defaults and its log. A change at the provider reaches the manager through the
 * registry and leads to a rebuild on the manager's own serial queue, which then notifies listeners
 * on theirs. Tests therefore drain the queues in that order before they look at results. Records
 * outlive the devices behind them: a device that goes away leaves an inactive record, which is
 * used again on its return.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>

#include "capture/SyntheticDeviceProvider.h"
#include "recorder/Recording/BRVRDeviceManager.h"
#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/encoders/EngineSettingsFixture.h"

namespace {

using brv::capture::CaptureDeviceRegistry;
using brv::capture::CaptureFormat;
using brv::capture::DeviceKind;
using brv::capture::SyntheticDevice;
using brv::capture::SyntheticDeviceProvider;

// The names and the model are derived from the identifier, so a test can predict log lines and
// blacklist entries: "mic" becomes "Name of mic" and "model-mic". Screens get a video format just
// as cameras do.
SyntheticDevice::Description described(std::string id, DeviceKind kind, uint32_t displayID = 0, bool builtIn = false) {
    SyntheticDevice::Description d;
    d.uniqueID = id;
    d.localizedName = "Name of " + id;
    d.modelID = "model-" + id;
    d.kind = kind;
    d.displayID = displayID;
    d.builtIn = builtIn;
    d.formats = {kind == DeviceKind::Microphone ? CaptureFormat::audio(44100, 2)
                                                : CaptureFormat::video(brv::capture::VideoSubtype::NV12, 640, 480,
                                                                       {brv::capture::FrameRateRange::fixed(30)})};
    return d;
}

class BRVRDeviceManagerTest : public brv::test::EngineSettingsFixture {
protected:
    // Declared before the provider because the provider's initializer uses it; members are built
    // in this order and destroyed in reverse.
    brv::ManualClock clock_;
    // The order matters to the default checks: "cam" comes before "cam2" and "panel" before
    // "monitor", and the first of each kind is the expected default.
    std::shared_ptr<SyntheticDeviceProvider> provider_ = std::make_shared<SyntheticDeviceProvider>(
        clock_,
        std::vector{described("mic", DeviceKind::Microphone), described("cam", DeviceKind::Camera),
                    described("cam2", DeviceKind::Camera), described("panel", DeviceKind::Screen, 0x80000001u, true),
                    described("monitor", DeviceKind::Screen, 7)});
    CaptureDeviceRegistry registry_;

    void SetUp() override {
        EngineSettingsFixture::SetUp();
        registry_.addProvider(provider_);
    }
    std::unique_ptr<BRVRDeviceManager> make() {
        brv::Error error;
        auto manager = BRVRDeviceManager::create(registry_, &error);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed creation is
        // reported here and the caller still receives the null pointer.
        EXPECT_TRUE(manager) << error.message();
        return manager;
    }
    // An empty block run with sync returns only after the work queued before it, so a rebuild
    // already waiting on the serial queue is finished by then.
    static void settle(BRVRDeviceManager& m) {
        m.updateSerialQueue().sync([] {});
    }
};

TEST_F(BRVRDeviceManagerTest, ListsMicrophonesCamerasAndDisplaysWithTheirDefaults) {
    // Set up before the manager is made, because the detection lines are written during creation.
    brv::test::LogCapture log;
    auto m = make();
    const auto list = m->list();
    ASSERT_EQ(list->size(), 5u);
    const auto& mic = list->at("mic");
    EXPECT_EQ(mic->mediaType(), BRVRMediaTypeAudio);
    EXPECT_EQ(mic->videoSubtype(), BRVRVideoSubtypeUnknown);
    EXPECT_EQ(list->at("cam")->videoSubtype(), BRVRVideoSubtypeDevice);
    // A display's identifier is its number as a signed 32-bit decimal.
    const auto& panel = list->at("SCREEN_-2147483647");
    EXPECT_EQ(panel->localizedName(), "Built-in Display");
    EXPECT_EQ(panel->videoSubtype(), BRVRVideoSubtypeScreen);
    EXPECT_EQ(list->at("SCREEN_7")->localizedName(), "Name of monitor");
    EXPECT_EQ(m->systemDefaultAudioDevice(), mic);
    EXPECT_EQ(m->systemDefaultVideoDevice(), list->at("cam"));
    EXPECT_EQ(m->systemMainDisplayDevice(), panel);
    EXPECT_TRUE(mic->active());
    EXPECT_FALSE(mic->selected());
    EXPECT_EQ(log.count("Detected audio device Name of mic (model-mic)"), 1u) << log.all();
    EXPECT_EQ(log.count("Detected screen device SCREEN_7 (Name of monitor)"), 1u);
    EXPECT_EQ(mic->description(), "<BRVRDevice: mic (Name of mic) mediaType 1 videoSubtype 0 active 1 selected 0>");
}

TEST_F(BRVRDeviceManagerTest, AnUnpluggedDeviceStaysInactiveAndComesBackAsTheSameRecord) {
    auto m = make();
    brv::dispatch::SerialQueue listeners("listeners");
    // Atomic because the listener raises it on its own queue while the test thread reads it.
    std::atomic<int> rebuilds{0};
    m->addListListener(listeners, [&] { ++rebuilds; });
    const auto record = m->list()->at("cam");

    provider_->setPresent("cam", false);
    settle(*m);
    // Must come after settle: the rebuild is what queues the listener call, so draining this queue
    // first could miss it.
    listeners.sync([] {});
    EXPECT_EQ(m->list()->at("cam"), record);
    EXPECT_FALSE(record->active());
    EXPECT_EQ(m->systemDefaultVideoDevice(), m->list()->at("cam2")) << "the system's default moved on";
    // One change gives one call; this also shows that adding the listener did not call it at once.
    EXPECT_EQ(rebuilds.load(), 1);

    provider_->setPresent("cam", true);
    settle(*m);
    listeners.sync([] {});
    EXPECT_TRUE(record->active());
    // The old record is tied to the provider's present device again, so holders of the record need
    // not look it up anew.
    EXPECT_EQ(record->captureDevice(), provider_->device("cam"));
    EXPECT_EQ(rebuilds.load(), 2);
}

TEST_F(BRVRDeviceManagerTest, ABlacklistedModelIsLeftOutAndCannotBeTheDefault) {
    auto m = make();
    const auto before = m->list()->at("mic");
    // Blacklisting goes by model, not by unique identifier. It is stored after the manager was
    // made, so the microphone already has a record.
    storeObject("blacklistedDevices", QStringList{"model-mic"});
    brv::test::LogCapture log;
    // The update is called directly and its result is checked at once, without settle.
    ASSERT_TRUE(m->updateDeviceInformationWithError(nullptr));
    EXPECT_FALSE(before->active()) << "a record made before the block turns inactive";
    EXPECT_EQ(m->systemDefaultAudioDevice(), nullptr);
    EXPECT_EQ(log.count("Ignored audio device Name of mic (model-mic) because it does not work with Brivaro and is "
                        "blacklisted."),
              1u);

    // A manager that starts with the block in place has no earlier record to keep, so the
    // microphone is missing from its list instead of being inactive.
    CaptureDeviceRegistry fresh;
    fresh.addProvider(provider_);
    auto other = BRVRDeviceManager::create(fresh, nullptr);
    EXPECT_EQ(other->list()->count("mic"), 0u);
}

TEST_F(BRVRDeviceManagerTest, DisplayChangesWaitWhileDetectionIsOffAndOneRebuildTakesThemIn) {
    auto m = make();
    // While detection is off, a display change alone starts no rebuild, and SCREEN_7 keeps its
    // outdated active state.
    m->enableScreenChangeDetection(false);
    provider_->setPresent("monitor", false);
    settle(*m);
    EXPECT_TRUE(m->list()->at("SCREEN_7")->active());

    provider_->setPresent("cam2", false);  // other devices still rebuild
    settle(*m);
    EXPECT_FALSE(m->list()->at("cam2")->active());
    EXPECT_FALSE(m->list()->at("SCREEN_7")->active()) << "a full rebuild sees every display";

    provider_->setPresent("monitor", true);
    settle(*m);
    EXPECT_FALSE(m->list()->at("SCREEN_7")->active());
    // Switching detection back on is enough to bring in the display that returned meanwhile; no
    // further device change is needed.
    m->enableScreenChangeDetection(true);
    settle(*m);
    EXPECT_TRUE(m->list()->at("SCREEN_7")->active());
}

TEST_F(BRVRDeviceManagerTest, AnEleventhDisplayIsNotListed) {
    std::vector<SyntheticDevice::Description> screens;
    // Displays 1 to 11 are listed in rising order, one more than the manager takes, so the one cut
    // off is SCREEN_11.
    for (uint32_t i = 1; i <= 11; ++i) screens.push_back(described("s" + std::to_string(i), DeviceKind::Screen, i));
    CaptureDeviceRegistry registry;
    registry.addProvider(std::make_shared<SyntheticDeviceProvider>(clock_, screens));
    auto m = BRVRDeviceManager::create(registry, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->list()->size(), 10u);
    EXPECT_EQ(m->list()->count("SCREEN_11"), 0u);
    EXPECT_EQ(m->systemMainDisplayDevice()->id(), "SCREEN_1");
}

}  // namespace
