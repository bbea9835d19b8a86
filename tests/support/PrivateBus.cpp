#include "tests/support/PrivateBus.h"

#include <fstream>

namespace brv::test {

PrivateBus::PrivateBus(const std::optional<std::string>& serviceDir, const std::string& extraPolicy) {
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" +
        dir_.path().string() + "</listen>\n" +
        (serviceDir ? "  <servicedir>" + *serviceDir + "</servicedir>\n" : std::string()) +
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n" +
        extraPolicy +
        "  </policy>\n"
        "</busconfig>\n";
    const std::string path = (dir_.path() / "bus.conf").string();
    std::ofstream(path) << config;
    daemon_.start("dbus-daemon", {"--config-file=" + QString::fromStdString(path), "--nofork", "--print-address=1"});
    // A safety net: the address comes as soon as the bus listens.
    while (daemon_.waitForReadyRead(5000)) {
        address_ += QString::fromUtf8(daemon_.readAllStandardOutput());
        if (address_.contains('\n')) break;
    }
    address_ = address_.trimmed();
}

PrivateBus::~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(2000)) daemon_.kill();
    daemon_.waitForFinished(2000);
}

}  // namespace brv::test
