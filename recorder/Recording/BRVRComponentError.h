#pragma once

// The error of a failed step of the engine whose component may fail without
// saying why.

#include "recorder/Recording/BRVErrors.h"

// What the component reported, or, when it reported nothing, the failed
// check's own error: `code` with the check's text.
inline brv::Error BRVRComponentError(const brv::Error& reported, BRVRErrorCode code, const char* checkText) {
    if (reported.code() != 0 || !reported.domain().empty()) return reported;
    return BRVErrors::errorWithCode(code, checkText);
}
