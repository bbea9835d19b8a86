/*
 * Measures tones in samples: channelOf picks out one channel, and strongestFrequency runs
 * tonePower at each step of a range.
 */
#include "tests/support/ToneAnalysis.h"

#include <cmath>

namespace brv::test {

std::vector<double> channelOf(const std::vector<int16_t>& interleaved, int channels, int channel) {
    std::vector<double> out;
    out.reserve(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

double tonePower(const std::vector<double>& samples, int sampleRate, double frequency) {
    if (samples.empty()) return 0.0;
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * frequency / sampleRate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (double x : samples) {
        const double s = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Dividing by the count squared removes the effect of length: a sine of amplitude 1000 over
    // whole cycles gives about 1000² / 4 = 250000.
    return power / (static_cast<double>(samples.size()) * static_cast<double>(samples.size()));
}

double strongestFrequency(const std::vector<double>& samples, int sampleRate, double from, double to, double step) {
    double best = from;
    double bestPower = -1.0;
    for (double f = from; f <= to; f += step) {
        const double p = tonePower(samples, sampleRate, f);
        // A strict comparison keeps the lowest of equally strong frequencies; starting from -1
        // makes silence, with power 0, return from.
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

}  // namespace brv::test
