// The daemon's state-file path measured in-process: many recording uploaders
// with multipart files encoded and written as the daemon saves them, and how
// many writes a burst of save requests in one event-loop turn costs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace upload_bench {

struct StateFileShape {
    int recordings = 200;
    int filesPerRecording = 10;
    int partsPerFile = 8;
    int runs = 50;
};

struct StateFileFigures {
    std::size_t fileUploaders = 0;
    std::size_t partUploaders = 0;
    std::size_t bytes = 0;
    std::vector<double> encodeMs;     // one per run: the uploaders' saved forms, then the file's bytes
    std::vector<double> serializeMs;  // the second step alone
    std::vector<double> writeMs;
    // The coordinator's figures: save() called many times in each of `turns` turns.
    int turns = 0;
    int savesPerTurn = 0;
    int writes = 0;
    int maxWritesPerTurn = 0;
};

// Needs a QCoreApplication (the coordinator hooks into its event loop).
// `folder` receives the state file.
bool measureStateFiles(const std::string& folder, const StateFileShape& shape, StateFileFigures* figures,
                       std::string* error);

// The nearest-rank percentile (0 < p <= 100) of the values.
double percentile(std::vector<double> values, double p);

}  // namespace upload_bench
