#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace brv {

// What a program knows about itself: the stand-in for an application bundle's
// info dictionary and string table. Each program fills the main bundle at the
// top of main(); code that runs without that (tests) gets the executable's name.
struct BundleInfo {
    std::string executableName;  // CFBundleExecutable
    std::string identifier;      // CFBundleIdentifier; may be empty
    std::string shortVersion;    // CFBundleShortVersionString
    std::string buildVersion;    // CFBundleVersion
};

class Bundle {
public:
    static Bundle& main();

    BundleInfo info() const;
    void setInfo(BundleInfo info);

    // The localized text for an English key; the key itself when the string
    // table has no entry.
    std::string localizedString(const std::string& key) const;
    void setStringTable(std::map<std::string, std::string> table);
    // Reads a table of "key" = "value"; lines (the .strings text form). Returns
    // false when the file cannot be read.
    bool loadStringTable(const std::string& path);

private:
    mutable std::mutex mutex_;
    std::optional<BundleInfo> info_;
    std::map<std::string, std::string> strings_;
};

// The vendor identifier prefix of bundle identifiers, queue labels and bus names.
const char* vendorPrefix();

// The user's home directory ($HOME, or the password database).
std::string homeDirectory();
// The stand-in for the user's Application Support directory: $XDG_DATA_HOME,
// or ~/.local/share.
std::string applicationSupportBase();
// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config.
std::string configurationBase();

}  // namespace brv
