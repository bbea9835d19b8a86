// The daemon's state-file path measured in-process: many recording uploaders
// with multipart files encoded and written as the daemon saves them (keeping
// each recording's encoded entry, so that a turn in which one recording moved
// on encodes only that one), and how many writes bursts of save requests in
// quick event-loop turns cost.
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
    // The main thread's cost of one save, one per run.
    std::vector<double> encodeMs;      // one recording changed since the last save (the busy daemon's turn)
    std::vector<double> serializeMs;   // of that: the file's bytes put together from the kept entries
    std::vector<double> allChangedMs;  // every recording changed (the first save after the start)
    std::vector<double> fullEncodeMs;  // every recording encoded without kept entries, for comparison
    std::vector<double> writeMs;       // the atomic write with its fsyncs, off the main thread
    // The coordinator's figures: save() called many times in each of `turns`
    // turns a few milliseconds apart, over `burstsMs`.
    int turns = 0;
    int savesPerTurn = 0;
    int writes = 0;
    double burstsMs = 0;
    double minimumGapMs = 0;  // between two writes; 0 with fewer than two
    bool lastBurstWritten = false;
};

// Needs a QCoreApplication (the coordinator hooks into its event loop).
// `folder` receives the state file. Prints the figures that the summary does
// not show (the save with every recording changed, the whole re-encoding).
bool measureStateFiles(const std::string& folder, const StateFileShape& shape, StateFileFigures* figures,
                       std::string* error);

// The nearest-rank percentile (0 < p <= 100) of the values.
double percentile(std::vector<double> values, double p);

}  // namespace upload_bench
