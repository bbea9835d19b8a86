// Filled in by the keychain stand-in.
