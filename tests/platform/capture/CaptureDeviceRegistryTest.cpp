/*
 * Runs the device registry over synthetic providers and checks that it merges their devices, looks
 * them up, and forwards their changes. The fixture adds two providers in a fixed order, which
 * decides the order of the lists and which device is the default. Tests then make devices vanish
 * or return with setPresent and read the registry again. Change notices arrive on a serial queue,
 * so a test drains that queue before it looks at what was heard.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/Clock.h"
#include "capture/CaptureDeviceRegistry.h"
#include "capture/SyntheticDeviceProvider.h"
#include "dispatch/Dispatch.h"

namespace {

using brv::capture::CaptureDeviceRegistry;
using brv::capture::CaptureFormat;
using brv::capture::DeviceChange;
using brv::capture::DeviceKind;
using brv::capture::SyntheticDevice;
using brv::capture::SyntheticDeviceProvider;

// The id doubles as the localized name. Each device gets a single format: 44100 Hz stereo for a
// microphone, 640x480 NV12 at a fixed 30 frames a second for any other kind, screens included.
SyntheticDevice::Description described(const char* id, DeviceKind kind, uint32_t displayID = 0) {
    SyntheticDevice::Description d;
    d.uniqueID = id;
    d.localizedName = id;
    d.kind = kind;
    d.displayID = displayID;
    d.formats = {kind == DeviceKind::Microphone ? CaptureFormat::audio(44100, 2)
                                                : CaptureFormat::video(brv::capture::VideoSubtype::NV12, 640, 480,
                                                                       {brv::capture::FrameRateRange::fixed(30)})};
    return d;
}

// Reduces devices to their ids, in the same order, so a failed comparison prints readable names
// instead of pointers.
std::vector<std::string> ids(const std::vector<brv::capture::CaptureDevicePtr>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->uniqueID());
    return out;
}

class CaptureDeviceRegistryTest : public ::testing::Test {
protected:
    // Comes before the providers because their initialisers use it, and members are built in the
    // order they are declared.
    brv::ManualClock clock_;
    std::shared_ptr<SyntheticDeviceProvider> first_ = std::make_shared<SyntheticDeviceProvider>(
        clock_, std::vector{described("cam-a", DeviceKind::Camera), described("screen-a", DeviceKind::Screen, 7)});
    std::shared_ptr<SyntheticDeviceProvider> second_ = std::make_shared<SyntheticDeviceProvider>(
        clock_, std::vector{described("mic-b", DeviceKind::Microphone), described("cam-b", DeviceKind::Camera),
                            described("screen-b", DeviceKind::Screen, 9)});
    CaptureDeviceRegistry registry_;
    brv::dispatch::SerialQueue queue_{"registry-test"};

    void SetUp() override {
        registry_.addProvider(first_);
        registry_.addProvider(second_);
    }
};

TEST_F(CaptureDeviceRegistryTest, ListsEveryProvidersDevicesInProviderOrder) {
    EXPECT_EQ(ids(registry_.devices(DeviceKind::Camera)), (std::vector<std::string>{"cam-a", "cam-b"}));
    EXPECT_EQ(ids(registry_.devices(DeviceKind::Microphone)), (std::vector<std::string>{"mic-b"}));
    EXPECT_EQ(ids(registry_.devices(DeviceKind::Screen)), (std::vector<std::string>{"screen-a", "screen-b"}));
    EXPECT_EQ(registry_.defaultDevice(DeviceKind::Camera)->uniqueID(), "cam-a");
    EXPECT_EQ(registry_.defaultDevice(DeviceKind::Microphone)->uniqueID(), "mic-b") << "from the first that has one";
    // Compares pointers: the registry must hand out the provider's own device object.
    EXPECT_EQ(registry_.deviceWithUniqueID("cam-b"), second_->device("cam-b"));
    EXPECT_EQ(registry_.screenWithDisplayID(9)->uniqueID(), "screen-b");
    // described() leaves displayID at 0 for cameras and microphones, so 0 has to mean "no display"
    // and match none of them.
    EXPECT_EQ(registry_.screenWithDisplayID(0), nullptr);

    second_->setPresent("cam-b", false);
    EXPECT_EQ(ids(registry_.devices(DeviceKind::Camera)), (std::vector<std::string>{"cam-a"}));
    EXPECT_EQ(registry_.deviceWithUniqueID("cam-b"), nullptr);
    // With cam-b gone already, this takes away the last camera. The default must then be null,
    // even though other kinds are still present.
    first_->setPresent("cam-a", false);
    EXPECT_EQ(registry_.defaultDevice(DeviceKind::Camera), nullptr);

    registry_.removeProvider(second_);
    EXPECT_TRUE(registry_.devices(DeviceKind::Microphone).empty());
}

TEST_F(CaptureDeviceRegistryTest, ForwardsEveryProvidersChangesUntilTheListenerIsRemoved) {
    std::mutex mutex;
    std::vector<std::string> heard;
    // Writes each notice as a sign and an id, such as "-cam-a", so one comparison covers kind,
    // device and order.
    const int token = registry_.addChangeListener(queue_, [&](DeviceChange change, const auto& device) {
        std::lock_guard lock(mutex);
        heard.push_back((change == DeviceChange::Connected ? "+" : "-") + device->uniqueID());
    });
    first_->setPresent("cam-a", false);
    second_->setPresent("mic-b", false);
    second_->setPresent("mic-b", false);  // no change, no notice
    second_->setPresent("mic-b", true);
    auto third = std::make_shared<SyntheticDeviceProvider>(clock_, std::vector{described("cam-c", DeviceKind::Camera)});
    // Added after the listener, yet its later change must be heard. Its arrival gives no notice
    // for the camera it already has, since the expected list holds no "+cam-c".
    registry_.addProvider(third);
    third->setPresent("cam-c", false);
    // The queue is serial, so this empty block returns only after every notice posted before it
    // has run.
    queue_.sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard, (std::vector<std::string>{"-cam-a", "-mic-b", "+mic-b", "-cam-c"}));
    }
    registry_.removeChangeListener(token);
    // A real change, as cam-a has been absent since the first step, so a listener still attached
    // would hear a fifth notice.
    first_->setPresent("cam-a", true);
    queue_.sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), 4u);
}

TEST(SyntheticDeviceProviderTest, TheStandardSetHasEveryKindAndASystemSoundMadeOnRequest) {
    brv::ManualClock clock;
    SyntheticDeviceProvider provider(clock);
    CaptureDeviceRegistry registry;
    EXPECT_EQ(registry.createSystemSoundDevice(nullptr), nullptr) << "no provider yet";
    // The explicit empty list matters: with the list left out, as for the provider above, the
    // standard set of devices is made. A provider without devices cannot make a system sound, and
    // the call must say so through the error.
    registry.addProvider(std::make_shared<SyntheticDeviceProvider>(clock, std::vector<SyntheticDevice::Description>{}));
    brv::Error error;
    EXPECT_EQ(registry.createSystemSoundDevice(&error), nullptr);
    EXPECT_EQ(error.code(), brv::capture::CaptureErrorDeviceNotActive);

    // The provider lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // registry must not use it beyond this scope.
    auto shared = std::shared_ptr<SyntheticDeviceProvider>(&provider, [](auto*) {});
    registry.addProvider(shared);
    EXPECT_EQ(registry.devices(DeviceKind::Camera).size(), 2u);
    EXPECT_EQ(registry.devices(DeviceKind::Screen).front()->displayID(), SyntheticDeviceProvider::kScreenDisplayID);
    EXPECT_EQ(registry.defaultDevice(DeviceKind::SystemSound), nullptr) << "never a default";
    // The first provider still cannot make one, so the registry has to go on to the next.
    auto sound = registry.createSystemSoundDevice(nullptr);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->kind(), DeviceKind::SystemSound);
    EXPECT_TRUE(sound->hasMediaType(brv::media::MediaType::Audio));
    EXPECT_EQ(provider.systemSoundDevicesInUse(), 1);
    // Release goes by id and balances the create above, which takes the count of devices in use
    // from 1 back to 0.
    registry.releaseSystemSoundDevice(sound->uniqueID());
    EXPECT_EQ(provider.systemSoundDevicesInUse(), 0);
    provider.setSystemVolume(0.25f);
    EXPECT_FLOAT_EQ(*registry.systemVolume(), 0.25f);

    // The camera that offers 1280x720 only.
    const auto formats = provider.device(SyntheticDeviceProvider::k720pCameraID)->formats();
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].width, 1280);
    EXPECT_EQ(formats[0].height, 720);
    registry.removeProvider(shared);
}

}  // namespace
