// s3rver as a child of devserver: started on a free loopback port with TLS and
// one bucket, stopped with devserver. The child asks the kernel to kill it when
// devserver dies (PR_SET_PDEATHSIG), so even a SIGKILLed devserver leaves no
// orphan store behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace devserver {

struct S3rverSettings {
    std::string nodePath = "node";
    std::string launcherPath;  // s3rver-launch.js; it finds s3rver in the node_modules above it
    std::string dataDirectory;
    std::string certificatePath;
    std::string keyPath;
    std::string bucket;
    std::string accessKey;
    std::string secretKey;
    std::string logPath;  // s3rver's stderr
};

class S3rverProcess {
public:
    S3rverProcess() = default;
    ~S3rverProcess() { stop(); }
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    // Must run on a thread that lives as long as the child: the kernel ties
    // the death signal to the thread that forked.
    bool start(const S3rverSettings& settings, std::string* error);
    void stop();

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The launcher shipped beside this file in the source tree.
std::string defaultS3rverLauncherPath();

}  // namespace devserver
