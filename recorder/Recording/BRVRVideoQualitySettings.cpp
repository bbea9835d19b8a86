/*
 * Keeps a fixed catalogue of video presets and turns it, at the first lookup, into two tables of
 * shared records, one for primary and one for secondary sources. Building fills each record with
 * localized texts and the catalogue's numbers, then with ladder settings and a level count. A
 * lookup builds the tables if needed, picks one by device type, writes the current override
 * settings into the found record and returns that record. One mutex guards the tables and the
 * replaceable processor-count source, and the public functions take it before they call the
 * helpers that touch this state.
 */
#include "recorder/Recording/BRVRVideoQualitySettings.h"

#include <map>
#include <mutex>

#include <unistd.h>

#include "Groundwork/BRVLog.h"
#include "Groundwork/LocalizedFormat.h"
#include "base/Bundle.h"
#include "recorder/Recording/BRVRDefaults.h"

using namespace groundwork;

namespace {

// One catalogue row. The numbers drive the encoder settings and the three strings at the end only
// fill the summary text, so a changed row needs both kept in step: 720 × 576 = 414720 pixels goes
// with "720x576".
struct CatalogueEntry {
    const char* identifier;
    const char* displayName;  // also the string-table key
    int32_t bitrate;
    int32_t pixelCount;
    double framerate;
    const char* size;
    const char* rate;
    const char* kilobits;
};

// The last entry is the 60 fps preset, the only one a table may lack.
const CatalogueEntry kCatalogue[] = {
    {BRVRVideoQualitySettings::StandardMotion, "Standard (motion)", 600000, 414720, 30.0, "720x576", "30", "600kb"},
    {BRVRVideoQualitySettings::StandardResolution, "Standard (resolution)", 1000000, 2073600, 8.0, "1920x1080", "8",
     "1000kb"},
    {BRVRVideoQualitySettings::HighMotion, "High (motion)", 1500000, 921600, 30.0, "1280x720", "30", "1500kb"},
    {BRVRVideoQualitySettings::HighResolution, "High (resolution)", 1500000, 2073600, 15.0, "1920x1080", "15",
     "1500kb"},
    {BRVRVideoQualitySettings::UltraResolution, "Ultra", 2500000, 2073600, 30.0, "1920x1080", "30", "2500kb"},
    {BRVRVideoQualitySettings::UltraMotion, "Ultra (60fps)", 4000000, 2073600, 60.0, "1920x1080", "60", "4000kb"},
};

// Takes size, rate and kilobits in that order, giving for the first preset "720x576, 30 frames per
// second, 600kb per second". The numbered placeholders let a translation reorder them. The whole
// string is also the lookup key, so editing it detaches existing translations.
constexpr const char* kSummaryFormat = "%1$@, %2$@ frames per second, %3$@ per second";

using Table = std::map<std::string, std::shared_ptr<BRVRVideoQualitySettings>>;

// One lock for the tables and the processor-count source. The recorder calls
// the factory from one thread only, but overrides write into the shared
// records, so concurrent calls are serialized rather than left to chance.
std::mutex& tablesMutex() {
    // Created at first use, so a call made during another file's static initialization still finds
    // a constructed mutex.
    static std::mutex m;
    return m;
}

// The two tables hold separate records for the same identifier, so a primary override never shows
// up in the secondary preset.
struct Tables {
    bool built = false;
    Table primary;
    Table secondary;
    std::function<long()> processorCount;
};

Tables& tables() {
    static Tables t;
    return t;
}

// Runs under the tables' lock. A replacement source must therefore not call back into the locking
// functions of this class, as the mutex is not recursive.
long logicalProcessorCount() {
    if (tables().processorCount) return tables().processorCount();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which is counted as one processor.
    return n > 0 ? n : 1;
}

// Makes a new record at each call. The texts are localized here and stay as they are for the life
// of the record; the level-count and other MBR fields keep their zero defaults until buildTables
// fills them.
std::shared_ptr<BRVRVideoQualitySettings> makePreset(const CatalogueEntry& e) {
    auto s = std::make_shared<BRVRVideoQualitySettings>();
    const brv::Bundle& bundle = brv::Bundle::main();
    s->setIdentifier(e.identifier);
    s->setDisplayName(bundle.localizedString(e.displayName));
    s->setSettingsSummary(fillLocalizedFormat(bundle.localizedString(kSummaryFormat), {e.size, e.rate, e.kilobits}));
    s->setBitrate(e.bitrate);
    s->setPixelCount(e.pixelCount);
    s->setFramerate(e.framerate);
    return s;
}

// The level count from the override or the processor count. Called with the
// tables' lock held.
void setupMBRCount(BRVRVideoQualitySettings& settings, bool primary) {
    auto defaults = BRVRDefaults::sharedInstance();
    // Zero means no override, and so does a missing settings object. A nonzero value wins over
    // both the processor count and the bitrate.
    const int32_t override =
        defaults ? (primary ? defaults->mp4PrimaryMBRCountOverride() : defaults->mp4SecondaryMBRCountOverride()) : 0;
    const long cores = logicalProcessorCount();
    int32_t count = override;
    if (count == 0) {
        // Up to 4 processors give 2 levels whatever the bitrate. With 8 processors a preset of
        // 2500000 gets 3 levels and one of 4000000 gets 4; exactly 3000000 still gets 3.
        if (cores <= 4) {
            count = BRVRMBRCountDefaultLow;
        } else {
            count = settings.Bitrate() <= 3000000 ? BRVRMBRCountDefaultHigh : BRVRMBRCountDefaultHighOver3Mbps;
        }
    }
    settings.setMBRCount(count);
    BRVLog("MBR count is set %d (primary = %d, bitrate = %d, Logical Core = %ld)", count, primary ? 1 : 0,
           settings.Bitrate(), cores);
}

// Needs the tables' lock held by the caller. It works once until a reset, so later changes to
// enable60fps or the MBR settings do not reach tables already built.
void buildTables() {
    Tables& t = tables();
    if (t.built) return;
    auto defaults = BRVRDefaults::sharedInstance();
    const bool enable60fps = defaults && defaults->enable60fps();
    const size_t count = std::size(kCatalogue);
    for (size_t i = 0; i < count; ++i) {
        // The 60 fps preset is recognized by its position, so a new catalogue row must go before
        // it. It enters the primary table only when enabled and never enters the secondary one.
        const bool is60fps = i + 1 == count;
        if (!is60fps || enable60fps) t.primary[kCatalogue[i].identifier] = makePreset(kCatalogue[i]);
        if (!is60fps) t.secondary[kCatalogue[i].identifier] = makePreset(kCatalogue[i]);
    }
    // A second pass, because each table takes its ladder settings from its own group of defaults.
    // Without a settings object these fields stay zero, but the level count is still chosen.
    for (bool primary : {true, false}) {
        for (auto& [id, s] : primary ? t.primary : t.secondary) {
            if (defaults) {
                s->setMBRMinBitPerPixel(primary ? defaults->mp4PrimaryMBRMinBitPerPixel()
                                                : defaults->mp4SecondaryMBRMinBitPerPixel());
                s->setMBRMinPixelCountFactor(primary ? defaults->mp4PrimaryMBRMinPixelCountFactor()
                                                     : defaults->mp4SecondaryMBRMinPixelCountFactor());
                s->setMBRMinLimitBitrate(primary ? defaults->mp4PrimaryMBRMinLimitBitrate()
                                                 : defaults->mp4SecondaryMBRMinLimitBitrate());
                s->setMBRMinLimitPixelCount(primary ? defaults->mp4PrimaryMBRMinLimitPixelCount()
                                                    : defaults->mp4SecondaryMBRMinLimitPixelCount());
            }
            // Uses the catalogue bitrate, since bitrate overrides are applied later, in the
            // lookup.
            setupMBRCount(*s, primary);
        }
    }
    t.built = true;
}

}  // namespace

// Reads the constant catalogue, so it needs neither the lock nor built tables. An identifier
// listed here can still have no record in a given table.
std::vector<std::string> BRVRVideoQualitySettings::videoQualitySettingsIdentifiers() {
    std::vector<std::string> ids;
    for (const auto& e : kCatalogue) ids.emplace_back(e.identifier);
    return ids;
}

// The locking entry for a caller's own settings object. Code that already holds the lock must call
// setupMBRCount instead, or it would deadlock.
void BRVRVideoQualitySettings::setupMBRCountForSettings(BRVRVideoQualitySettings& settings, bool primary) {
    std::lock_guard<std::mutex> lock(tablesMutex());
    setupMBRCount(settings, primary);
}

std::shared_ptr<BRVRVideoQualitySettings> BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
    const std::string& identifier, int deviceType) {
    std::lock_guard<std::mutex> lock(tablesMutex());
    buildTables();
    const bool primary = deviceType == BRVRVideoQualityDeviceTypePrimary;
    if (!primary && deviceType != BRVRVideoQualityDeviceTypeSecondary) return nullptr;
    Table& table = primary ? tables().primary : tables().secondary;
    auto it = table.find(identifier);
    if (it == table.end()) return nullptr;
    BRVRVideoQualitySettings& s = *it->second;

    // Overrides are read anew at every call and written into the table's own
    // record, where they stay. The level count is not recomputed.
    if (auto defaults = BRVRDefaults::sharedInstance()) {
        const int32_t bitrate = primary ? defaults->overridePrimaryBitrate() : defaults->overrideSecondaryBitrate();
        // Zero or a negative value means no override and leaves the record's present value, which
        // may come from an earlier override.
        if (bitrate > 0) {
            s.setBitrate(bitrate);
            BRVLog(primary ? "Primary bitrate (override) = %d" : "Secondary bitrate (override) = %d", bitrate);
        }
        const int32_t pixels =
            primary ? defaults->overridePrimaryPixelCount() : defaults->overrideSecondaryPixelCount();
        if (pixels > 0) {
            s.setPixelCount(pixels);
            BRVLog(primary ? "Primary pxiel count (override) = %d" : "Secondary pxiel count (override) = %d", pixels);
        }
        const double framerate =
            primary ? defaults->overridePrimaryFramerate() : defaults->overrideSecondaryFramerate();
        // Compares with a small threshold instead of zero, so a framerate of 0.1 or less counts as
        // not set.
        if (framerate > 0.1) {
            s.setFramerate(framerate);
            BRVLog(primary ? "Primary framerate (override) = %.2f" : "Secondary framerate (override) = %.2f",
                   framerate);
        }
    }
    return it->second;
}

void BRVRVideoQualitySettings::setLogicalProcessorCountSource(std::function<long()> source) {
    std::lock_guard<std::mutex> lock(tablesMutex());
    tables().processorCount = std::move(source);
}

// Leaves the processor-count source in place, so a test can set it before or after the reset.
// Records already handed out live on through their shared pointers, but later lookups return new
// ones.
void BRVRVideoQualitySettings::resetTablesForTesting() {
    std::lock_guard<std::mutex> lock(tablesMutex());
    tables().built = false;
    tables().primary.clear();
    tables().secondary.clear();
}
