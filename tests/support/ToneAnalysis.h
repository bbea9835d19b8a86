#pragma once

// Finding the tone in recorded sound, for tests that play or capture one:
// the power at a frequency (Goertzel) and the strongest frequency in a range.

#include <cstdint>
#include <vector>

namespace brv::test {

// Channel `channel` of interleaved signed 16-bit frames.
std::vector<double> channelOf(const std::vector<int16_t>& interleaved, int channels, int channel);

// The power of `samples` at `frequency` Hz, normalised by their count.
double tonePower(const std::vector<double>& samples, int sampleRate, double frequency);

// The frequency in [from, to] (in `step` Hz) where the power is greatest.
double strongestFrequency(const std::vector<double>& samples, int sampleRate, double from, double to,
                          double step = 5.0);

}  // namespace brv::test
