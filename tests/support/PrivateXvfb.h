#pragma once

// An X server of the test's own: Xvfb on a display number it picks itself,
// with XRandR, no TCP, stopped when the object goes. The server also ends when
// the thread that started it does (or the whole test is killed): start it
// from a thread that lives as long as the server is needed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace brv::test {

class PrivateXvfb {
public:
    PrivateXvfb() = default;
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // Starts the server with one screen of the given size (and any further
    // arguments, such as "-extension MIT-SHM" to leave one out) and waits until
    // it takes connections. Empty when it runs; otherwise why the test cannot
    // have one here (a reason to skip).
    std::string start(int width = 1920, int height = 1080, const std::vector<std::string>& extraArguments = {});
    // ":N" once started.
    const std::string& displayName() const { return displayName_; }
    bool running() const { return pid_ > 0; }
    // Ends the server (SIGTERM, then SIGKILL when it lingers) and reaps it.
    void stop();

private:
    pid_t pid_ = -1;
    std::string displayName_;
};

}  // namespace brv::test
