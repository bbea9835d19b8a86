#pragma once

// A bus daemon of the test's own, so that no daemon on the real session bus
// (or one installed for activation) can answer, and the name is free.

#include <QProcess>
#include <QString>

#include "TestFiles.h"

namespace brivarod::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the bus daemon did not start.
    const QString& address() const { return address_; }

private:
    brv::test::TempDir dir_{"brivarod-bus"};
    QProcess daemon_;
    QString address_;
};

}  // namespace brivarod::test
