/*
 * Fixed wording for the sign-in's messages and status lines, kept as inline constants so that
 * every source file including them shares one definition.
 */
#pragma once

// The sign-in's texts for the user, as they stand: status lines and messages.

namespace brivaro {

inline constexpr const char* kFirstTimeMessage =
    "Welcome to Brivaro. You must sign in before using the application for the first time.";
inline constexpr const char* kOutOfDateMessage = "Brivaro is out of date. Please download the newest version.";
inline constexpr const char* kUnreachableMessage =
    "Unable to reach the specified server. Please check your server name and connection settings.";
inline constexpr const char* kAgreementMessage = "You must accept the EULA";
inline constexpr const char* kInvalidCredentialsMessage = "Invalid username or password";
inline constexpr const char* kSignedIn = "Signed In";
inline constexpr const char* kNotSignedIn = "Not Signed In";
// The escape yields a single ellipsis character, whatever encoding the source file itself is saved
// in.
inline constexpr const char* kSigningOut = "Signing out\u2026";
inline constexpr const char* kSigningIn = "Signing in\u2026";

}  // namespace brivaro
