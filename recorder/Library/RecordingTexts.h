#pragma once

#include <string>

namespace recorder {

// The display texts of recordings, looked up once in the application's
// string table (the English text is the key and the fallback).
struct RecordingTexts {
    std::string preparing;
    std::string offline;
    std::string paused;
    std::string postProcessing;
    std::string sendingManifest;
    std::string needsSignIn;
    std::string restarted;
    std::string uploading;
    std::string uploaded;
    std::string completed;
    std::string errorWithoutText;
    std::string lengthWhileRecording;
    std::string lengthWhilePaused;
    std::string lengthWhenStopped;
    std::string viewerLinkTitle;
    std::string shareLinkTitle;
    std::string editLinkTitle;
    std::string none;

    static const RecordingTexts& shared();
};

}  // namespace recorder
