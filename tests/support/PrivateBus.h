#pragma once

// A bus daemon of the test's own, so that no daemon on the real session bus
// (or one installed for activation) can answer, and every name is free.

#include <optional>
#include <string>

#include <QProcess>
#include <QString>

#include "tests/support/TestFiles.h"

namespace brv::test {

class PrivateBus {
public:
    // With a service folder the bus can start services by activation.
    // `extraPolicy`: rules added after the ones that allow everything (a
    // <deny .../> a test needs).
    explicit PrivateBus(const std::optional<std::string>& serviceDir = std::nullopt,
                        const std::string& extraPolicy = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the bus daemon did not start.
    const QString& address() const { return address_; }

private:
    TempDir dir_{"brv-test-bus"};
    QProcess daemon_;
    QString address_;
};

}  // namespace brv::test
