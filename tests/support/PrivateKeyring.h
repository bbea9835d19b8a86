#pragma once

// gnome-keyring with its files in a private folder, unlocked with an empty
// password, offering the Secret Service on the test's own session bus.

#include <sys/types.h>

#include <string>

#include "tests/support/TestFiles.h"

namespace brv::test {

class PrivateKeyring {
public:
    PrivateKeyring() = default;
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Starts the daemon, waits until it is on the bus and stores and deletes
    // one item. Empty when it runs unlocked; otherwise why the test cannot
    // have one here (a reason to skip).
    std::string start();

private:
    TempDir home_{"brv-keyring"};
    pid_t daemon_ = -1;
};

}  // namespace brv::test
