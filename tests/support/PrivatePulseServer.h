#pragma once

// A PulseAudio server of the test's own: its files and socket in a private
// folder, none of the user's configuration, and no devices but two: a null
// sink (the computer's output, whose monitor carries what is played into
// it) and a sine source (a microphone that hears a steady 440 Hz tone).
// Clients reach it by serverString(); nothing process-wide is changed.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace brv::test {

class PrivatePulseServer {
public:
    static constexpr const char* kSinkName = "brv_test_output";
    static constexpr const char* kSineSourceName = "brv_test_sine";
    static constexpr double kSineFrequency = 440.0;

    PrivatePulseServer() = default;
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Why no server can run on this machine (a program is missing), or empty.
    // A reason to skip.
    static std::string unavailableReason();

    // Starts the server and waits until it answers. Empty when it runs;
    // otherwise what went wrong, with the end of the server's log.
    std::string start();
    // Ends the server (clients see it go), and waits until it has.
    void stop();
    bool isRunning() const { return pid_ > 0; }

    // "unix:<folder>/native", what clients name as the server.
    const std::string& serverString() const { return server_; }

    // Runs pactl with `arguments` against this server; true when it exited
    // with 0. Its output goes to `output`.
    bool pactl(const std::vector<std::string>& arguments, std::string* output = nullptr) const;

    // The sine source goes away, as a microphone that is unplugged, and comes
    // back under the same name.
    bool unloadSineSource() const;
    bool loadSineSource() const;

    // A tone played into the null sink until it ends or the object goes.
    class Playback {
    public:
        explicit Playback(pid_t pid) : pid_(pid) {}
        ~Playback();
        Playback(const Playback&) = delete;
        Playback& operator=(const Playback&) = delete;

    private:
        pid_t pid_;
    };
    // `seconds` of a sine at `frequency` (stereo, 44.1 kHz, a quarter of full
    // scale) through pacat. Null when pacat cannot be started.
    std::unique_ptr<Playback> playTone(double frequency, double seconds) const;

private:
    std::vector<std::string> environment() const;

    TempDir dir_{"brv-pulse"};
    std::string server_;
    pid_t pid_ = -1;
};

}  // namespace brv::test
