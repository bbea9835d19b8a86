/*
 * Turns the user defaults into an immutable snapshot of engine settings: a key's default is
 * registered, the effective value is read back, and it is converted into a field. The current
 * snapshot sits behind one mutex and is handed out as a shared pointer, so replacing it leaves
 * earlier holders with their old values. It is made on the first request, or at once by
 * recreateSharedInstance(). The fallback blacklist is parsed from a property list whose path has
 * its own mutex, because it is looked up while the first one is held.
 */
#include "recorder/Recording/BRVRDefaults.h"

#include <QStringList>
#include <QVariant>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <unistd.h>

#include "Groundwork/BRVLog.h"
#include "settings/UserDefaults.h"
#include "xml/XMLDocument.h"

using namespace groundwork;

namespace {

// A function-local static, like those below, is constructed on first use and under the language's
// own lock, so it is ready even for a caller that runs during static initialization.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

// Guarded by sharedMutex().
std::shared_ptr<const BRVRDefaults>& sharedObject() {
    static std::shared_ptr<const BRVRDefaults> object;
    return object;
}
// Guarded by sharedMutex(). Null selects the standard defaults. The object is not owned, so it
// must stay alive until another pointer is set: every creation of a shared object reads through
// it.
brv::UserDefaults*& sharedDefaults() {
    static brv::UserDefaults* defaults = nullptr;
    return defaults;
}
// The resource path has a lock of its own: it is read while a shared object
// is being made under sharedMutex().
std::mutex& resourceMutex() {
    static std::mutex m;
    return m;
}
// Guarded by resourceMutex(). While it is empty, the path beside the executable applies.
std::string& resourcePathOverride() {
    static std::string path;
    return path;
}

// Bounds both the bytes read from the file and the size the parser is told to accept.
constexpr size_t kMaxResourceBytes = 1024 * 1024;

std::string executableDirectory() {
    char buf[4096];
    // readlink() writes no terminating zero, so the string is built from the returned length. A
    // failure falls back to the working directory.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    // "/opt/app/recorder" gives "/opt/app". An executable directly under the root gives an empty
    // string, which still makes an absolute path once the caller appends its part with the leading
    // slash.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The strings of the property list's root array. A missing, oversized or
// malformed file, or a root that is not an array, gives an empty list: an
// unreadable resource must not stop recording.
QStringList readBlacklistResource(const std::string& path) {
    QStringList names;
    std::ifstream in(path, std::ios::binary);
    if (!in) return names;
    std::string bytes;
    // One byte more than the limit is asked for: a file of exactly 1,048,576 bytes passes, and a
    // longer one shows itself by filling the extra byte, without being read whole.
    bytes.resize(kMaxResourceBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer ends the read early and sets the stream's fail state, but the
    // bytes counted here are valid.
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxResourceBytes) return names;
    auto doc = brv::xml::XMLDocument::parse(bytes, nullptr, kMaxResourceBytes);
    if (!doc) return names;
    brv::xml::XMLElement root = doc->rootElement();
    // Two shapes are accepted: an array as the root itself, or a plist root whose single child is
    // an array. A plist with two children leaves this unset.
    std::optional<brv::xml::XMLElement> array;
    if (root.name() == "array") {
        array = root;
    } else if (root.name() == "plist") {
        auto children = root.children();
        if (children.size() == 1 && children[0].name() == "array") array = children[0];
    }
    if (!array) return names;
    // Children of another type are skipped, and the strings beside them are still taken.
    for (const auto& child : array->children()) {
        if (child.name() == "string") names << QString::fromStdString(child.stringValue());
    }
    return names;
}

// A stored array comes back as a list; a one-element list written to the
// defaults file reads back as a single string.
std::set<std::string> readStringSet(const QVariant& value) {
    std::set<std::string> out;
    if (!value.isValid()) return out;
    if (value.typeId() == QMetaType::QString) {
        const QString s = value.toString();
        // An empty string becomes an empty set, not a set with one empty name, which would match a
        // device whose model ID is empty.
        if (!s.isEmpty()) out.insert(s.toStdString());
        return out;
    }
    // A stored value of a type that cannot become a string list gives an empty set.
    if (value.canConvert<QStringList>()) {
        for (const QString& s : value.toStringList()) out.insert(s.toStdString());
    }
    return out;
}

// Two names give "{(A, B)}" in the set's sorted order, and an empty set gives "{()}".
std::string describeSet(const std::set<std::string>& names) {
    std::string text = "{(";
    bool first = true;
    for (const auto& n : names) {
        text += first ? "" : ", ";
        text += n;
        first = false;
    }
    return text + ")}";
}

// Registers {key: default} and reads the key back, in that order for every key.
class Reader {
public:
    explicit Reader(brv::UserDefaults& defaults) : defaults_(defaults) {}

    long long integer(const char* key, long long fallback) {
        // Registering comes first because the read falls back to the registered value when nothing
        // is stored under the key.
        defaults_.registerDefaults({{key, QVariant(fallback)}});
        return defaults_.integerForKey(key);
    }
    double real(const char* key, double fallback) {
        defaults_.registerDefaults({{key, QVariant(fallback)}});
        return defaults_.doubleForKey(key);
    }
    // A real setting whose default is registered as a whole number.
    double realRegisteredAsInteger(const char* key, long long fallback) {
        defaults_.registerDefaults({{key, QVariant(fallback)}});
        return defaults_.doubleForKey(key);
    }
    bool flag(const char* key, bool fallback) {
        defaults_.registerDefaults({{key, QVariant(fallback)}});
        return defaults_.boolForKey(key);
    }
    std::set<std::string> stringSet(const char* key, const QStringList& fallback) {
        defaults_.registerDefaults({{key, QVariant(fallback)}});
        return readStringSet(defaults_.objectForKey(key));
    }
    // For a key that another call has already registered; this one supplies no default of its own.
    bool flagWithoutRegistering(const char* key) { return defaults_.boolForKey(key); }

private:
    brv::UserDefaults& defaults_;
};

int32_t toInt32(long long v) { return static_cast<int32_t>(v); }

// Whole seconds as HNS ticks. The segment length comes from the server at
// sign-in, so a count too large for 64-bit ticks stops at the largest
// duration instead of wrapping into a negative or tiny one.
int64_t secondsToHNS(long long seconds) {
    int64_t ticks = 0;
    // One second is 10,000,000 ticks, so 9 becomes 90,000,000. The largest count that fits is
    // 922,337,203,685 seconds.
    if (__builtin_mul_overflow(static_cast<int64_t>(seconds), int64_t{10'000'000}, &ticks)) {
        // The factor is positive, so the sign of the input tells which end was passed.
        return seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    return ticks;
}

// Truncation toward zero, kept inside the 32-bit range.
int32_t truncateToInt32(double v) {
    // Only NaN differs from itself. It has to be caught here, since both range checks below are
    // false for it and converting it to an integer is undefined.
    if (!(v == v)) return 0;
    // The limits are tested before the cast because converting an out-of-range double is
    // undefined. Inside them 59.9 gives 59 and -1.5 gives -1.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// The lock is held through create(), so simultaneous first callers get one object. create() takes
// resourceMutex() in turn, so code holding that mutex must not call this.
std::shared_ptr<const BRVRDefaults> BRVRDefaults::sharedInstance() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    auto& object = sharedObject();
    if (!object) {
        brv::UserDefaults& defaults = sharedDefaults() ? *sharedDefaults() : brv::UserDefaults::standard();
        object = create(defaults);
    }
    return object;
}

// Callers of sharedInstance() wait while the new values are read and then receive the new object.
// The previous one is freed when its last holder lets go.
void BRVRDefaults::recreateSharedInstance() {
    std::lock_guard<std::mutex> lock(sharedMutex());
    brv::UserDefaults& defaults = sharedDefaults() ? *sharedDefaults() : brv::UserDefaults::standard();
    sharedObject() = create(defaults);
}

void BRVRDefaults::setSharedUserDefaults(brv::UserDefaults* defaults) {
    std::lock_guard<std::mutex> lock(sharedMutex());
    sharedDefaults() = defaults;
    // Dropping the object makes the next sharedInstance() read from the new source; nothing is
    // read here.
    sharedObject().reset();
}

// Returns a copy made under the lock, so a later change of the override cannot touch the caller's
// string.
std::string BRVRDefaults::blacklistResourcePath() {
    std::lock_guard<std::mutex> lock(resourceMutex());
    if (!resourcePathOverride().empty()) return resourcePathOverride();
    return executableDirectory() + "/Blacklisted Devices.plist";
}

void BRVRDefaults::setBlacklistResourcePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(resourceMutex());
    resourcePathOverride() = path;
}

std::shared_ptr<BRVRDefaults> BRVRDefaults::create(brv::UserDefaults& defaults, brv::Error* error) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    // `error` is never written, as reading the settings reports no failure.
    std::shared_ptr<BRVRDefaults> object(new BRVRDefaults());
    object->readFrom(defaults);
    return object;
}

void BRVRDefaults::readFrom(brv::UserDefaults& defaults) {
    Reader r(defaults);
    mp4PrimaryMBRCountOverride_ = toInt32(r.integer("MP4PrimaryMBRCountOverride", 0));
    mp4PrimaryMBRMinBitPerPixel_ = r.real("MP4PrimaryMBRMinBitPerPixel", 0.047);
    mp4PrimaryMBRMinPixelCountFactor_ = r.real("MP4PrimaryMBRMinPixelCountFactor", 0.25);
    mp4PrimaryMBRMinLimitBitrate_ = toInt32(r.integer("MP4PrimaryMBRMinLimitBitrate", 200000));
    mp4PrimaryMBRMinLimitPixelCount_ = toInt32(r.integer("MP4PrimaryMBRMinLimitPixelCount", 76800));
    mp4SecondaryMBRCountOverride_ = toInt32(r.integer("MP4SecondaryMBRCountOverride", 0));
    mp4SecondaryMBRMinBitPerPixel_ = r.real("MP4SecondaryMBRMinBitPerPixel", 0.047);
    mp4SecondaryMBRMinPixelCountFactor_ = r.real("MP4SecondaryMBRMinPixelCountFactor", 0.25);
    mp4SecondaryMBRMinLimitBitrate_ = toInt32(r.integer("MP4SecondaryMBRMinLimitBitrate", 200000));
    mp4SecondaryMBRMinLimitPixelCount_ = toInt32(r.integer("MP4SecondaryMBRMinLimitPixelCount", 76800));
    h264GOPIntervalSeconds_ = toInt32(r.integer("H264GOPIntervalSeconds", 3));
    hlsSegmentHNS_ = secondsToHNS(r.integer("HLSSegmentSeconds", 9));
    hlsBroadcastWindowHNS_ = secondsToHNS(r.integer("HLSBroadcastWindowSeconds", 60));
    hlsBroadcastSegmentPutTimeout_ = r.real("HLSBroadcastSegmentPutTimeout", 30.0);
    hlsBroadcastParallelUpload_ = toInt32(r.integer("HLSBroadcastParallelUpload", 3));
    sleepAfterSessionStopOnAudioDeviceDisconnected_ = r.real("SleepAfterSessionStopOnAudioDeviceDisconnected", 1.0);
    primaryGraphReconstructBufferSeconds_ = toInt32(r.integer("PrimaryGraphReconstructBufferSeconds", 2));
    overridePrimaryBitrate_ = toInt32(r.integer("OverridePrimaryBitrate", 0));
    overridePrimaryPixelCount_ = toInt32(r.integer("OverridePrimaryPixelCount", 0));
    // Read as a real number although the default is whole, so a stored fractional rate such as
    // 29.97 keeps its fraction.
    overridePrimaryFramerate_ = r.realRegisteredAsInteger("OverridePrimaryFramerate", 0);
    overrideSecondaryBitrate_ = toInt32(r.integer("OverrideSecondaryBitrate", 0));
    overrideSecondaryPixelCount_ = toInt32(r.integer("OverrideSecondaryPixelCount", 0));
    overrideSecondaryFramerate_ = r.realRegisteredAsInteger("OverrideSecondaryFramerate", 0);
    maxHeight_ = toInt32(r.integer("MaxHeight", 1088));
    encodingAudioMaxPendings_ = toInt32(r.integer("EncodingAudioMaxPendings", 64));
    encodingVideoMaxPendings_ = toInt32(r.integer("EncodingVideoMaxPendings", 16));
    localViewMaxPendings_ = toInt32(r.integer("LocalViewMaxPendings", 8));
    audioSampleGapThreshold_ = r.real("AudioSampleGapThreshold", 1.0);
    // The percentage is read as a real number and then cut to a whole one: a stored 59.9 becomes
    // 59.
    videoFrameDropPercentThreshold_ = truncateToInt32(r.realRegisteredAsInteger("VideoFrameDropPercentThreshold", 60));
    shouldRedAlertOnMonochromeVideoFrame_ = r.flag("shouldRedAlertOnMonochromeVideoFrame", true);
    sampleDeliveryFailureThreshold_ = toInt32(r.integer("SampleDeliveryFailureThreshold", 5));
    screenCapturePreviewWorkaroundEnabled_ = r.flag("ScreenCapturePreviewWorkaroundEnabled", false);
    // The occlusion key is registered in its place, but the property follows
    // the work-around setting alone: previews react to occlusion unless the
    // work-around is on, whatever is stored under the occlusion key.
    r.flag("ScreenCapturePreviewsShouldReactToOcclusion", true);
    screenCapturePreviewsShouldReactToOcclusion_ = !r.flagWithoutRegistering("ScreenCapturePreviewWorkaroundEnabled");
    maxDataDeliveryErrorsToIgnore_ = static_cast<int64_t>(r.integer("maxDataDeliveryErrorsToIgnore", 2));
    // The property list is read and parsed for every new object, even when a stored list takes
    // precedence. A stored list replaces the file's names and is not merged with them.
    blacklistedDeviceNames_ = r.stringSet("blacklistedDevices", readBlacklistResource(blacklistResourcePath()));
    BRVLog("Blacklisted device identifiers: %s", describeSet(blacklistedDeviceNames_).c_str());
    recreatePreviewAllDevices_ = r.flag("RecreatePreviewAllDevices", false);
    enable60fps_ = r.flag("Enable60fps", false);
    useSeparateGraphs_ = r.flag("UseSeparateGraphs", true);
    useAlternativeVideoFormatList_ = r.flag("UseAlternativeVideoFormatList", false);
}
