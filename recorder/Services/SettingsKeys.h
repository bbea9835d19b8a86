#pragma once

// The names under which the application keeps its settings. Stored settings
// and the earlier product's files are read by these texts: never change one.
// The capture engine's tunables stay with their readers (BRVRDefaults, the
// audio mixer, the sample validator).

namespace brivaro::settingkeys {

// The site signed in to, as typed (host and optional port, no scheme).
inline constexpr const char* kServer = "Server";
// The sites the user has added, as typed.
inline constexpr const char* kServers = "Servers";
// The user name of the last sign-in.
inline constexpr const char* kLogin = "Login";
// Remember Me: the sign-in is kept in the keychain.
inline constexpr const char* kSaveLogin = "SaveLogin";
// When the last sign-in succeeded; present once the user has signed in at all.
inline constexpr const char* kLastLogIn = "LastLogIn";
// A launch link the earlier product kept, removed once a link has been served.
inline constexpr const char* kOAuthURL = "OAuthURL";
// The old sign-in method: a closed sign-in sheet quits while nobody ever signed in.
inline constexpr const char* kUseLegacyLoginMethod = "BRVUseLegacyLoginMethod";
// The broadcast segment length the site asks for; the capture engine reads it.
inline constexpr const char* kHLSSegmentSeconds = "HLSSegmentSeconds";
// The folder preset the site named last, so that it wins only once.
inline constexpr const char* kPresetFolderId = "PresetFolderId";

// Where recordings are kept on disk.
inline constexpr const char* kRecordingFolder = "RecordingFolder";
// Upload a recording as soon as it completes.
inline constexpr const char* kAutoUpload = "AutoUpload";
// The name of the video preset of a recording's streams.
inline constexpr const char* kVideoPreset = "VideoPreset";
// The host of the upload daemon, when not this machine.
inline constexpr const char* kDaemonHostname = "DaemonHostname";

// The password cipher's key and initial vector, hexadecimal.
inline constexpr const char* kPasswordCipherKeyHex = "PasswordCipherKeyHex";
inline constexpr const char* kPasswordCipherIvHex = "PasswordCipherIvHex";

// The upgrade notice: how often at most, and which version was shown when.
inline constexpr const char* kMinimumIntervalSecUpgradeAdvertisement = "MinimumIntervalSecUpgradeAdvertisement";
inline constexpr const char* kLastUpgradeAdvertisementVersion = "LastUpgradeAdvertisementVersion";
inline constexpr const char* kLastUpgradeAdvertisementTime = "LastUpgradeAdvertisementTime";

}  // namespace brivaro::settingkeys
