#pragma once

// Closes one verified file on the server: TryCloseFile polled while the
// server answers "Uploading", each failed attempt repeated after the pauses of
// its run of attempts. Its end goes to the operation it works for: the file
// closed, the server wanting it whole again ("NotUploaded"), or the run over.
//
// Owner queue only, like the operation.

#include <optional>
#include <string>

#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVUploadPhaseHost.h"

namespace liftwell {

class BRVFileCloser {
public:
    // TryCloseFile's answers, by the words the server sends.
    enum class Answer { None, Uploading, Uploaded, NotUploaded, ServerException, Other };

    struct Limits {
        unsigned maxRetries = 5;
        unsigned maxUploadingPolls = 60;
        double pollingInterval = 60.0;
    };

    BRVFileCloser(BRVUploadPhaseHost& host, std::string sessionID, Limits limits);

    void close(std::string localPath, std::string remotePath);

    static Answer answerNamed(const std::optional<std::string>& word);

private:
    void attempt();
    void poll();
    void answered(std::optional<std::string> answer, const brv::Error& error);
    void attemptFailed();
    void cycleOver();

    BRVUploadPhaseHost& host_;
    const std::string sessionID_;
    const Limits limits_;

    std::string localPath_;
    std::string remotePath_;
    Answer answer_ = Answer::Uploading;
    std::optional<std::string> answerText_;
    std::optional<brv::Error> lastError_;
    unsigned polls_ = 0;
};

}  // namespace liftwell
