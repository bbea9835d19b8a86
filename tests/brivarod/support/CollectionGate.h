#pragma once

// Holds the log collection's stand-in script at its first line until the test
// lets it go. A collection runs on a worker in real time: without the hold, a
// script that ends between two turns of the main queue moves its uploader on
// before the test has looked at (or acted on) the collecting state.

#include <filesystem>
#include <string>

namespace brivarod::test {

class CollectionGate {
public:
    // The gate's pipe goes into `folder`, which must outlive the gate.
    explicit CollectionGate(const std::filesystem::path& folder);
    // Lets every held and every later run go, so that no worker waits for ever.
    ~CollectionGate();
    CollectionGate(const CollectionGate&) = delete;
    CollectionGate& operator=(const CollectionGate&) = delete;

    // `body` behind a first line that waits at the gate.
    std::string script(const std::string& body) const;
    // Lets one run (held now or arriving later) go on.
    void letOneThrough();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace brivarod::test
