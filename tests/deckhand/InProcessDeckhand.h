#pragma once

// Deckhand's own listener and capture objects served on the test's session
// bus under a name of their own, driving in-process presentation programs on
// a manual clock: the far end for tests of the links that call Deckhand.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <QDBusConnection>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "deckhand/KeynoteCaptureService.h"
#include "deckhand/KeynoteCaptureServiceAdaptor.h"
#include "deckhand/ServiceDelegate.h"
#include "dispatch/Dispatch.h"
#include "tests/support/EventLoop.h"
#include "tests/support/FakePresentationPrograms.h"

namespace keynote::test {

class InProcessDeckhand {
public:
    // The stems start this test's connection and service names; a count
    // and the process id tell each instance from every other.
    InProcessDeckhand(std::string connectionStem, std::string serviceStem)
        : connectionStem_(std::move(connectionStem)), serviceStem_(std::move(serviceStem)) {}
    InProcessDeckhand(const InProcessDeckhand&) = delete;
    InProcessDeckhand& operator=(const InProcessDeckhand&) = delete;
    ~InProcessDeckhand() { stop(); }

    // Places the empty deck the service probes with under `dir` (which also
    // takes the working folder) and serves. Needs the session bus.
    void start(const std::filesystem::path& dir) {
        static int instance = 0;
        suffix_ = QString::number(getpid()) + "_" + QString::number(++instance);
        serviceName_ = serviceStem_ + suffix_.toStdString();
        dir_ = dir;
        std::filesystem::create_directories(dir_ / "bundle");
        std::ofstream(dir_ / "bundle" / "empty.key") << "empty";
        programs.placeDeckFile((dir_ / "bundle" / "empty.key").string(),
                               brv::scripting::FakeDeck{"empty.key", {}, "probe"});
        serve();
    }

    // Serves under the name start() chose, again after a stop().
    void serve() {
        server_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName()));
        listener_ = std::make_unique<ServiceDelegate>(
            [this](std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
                KeynoteCaptureEnvironment environment{programs,
                                                      programs,
                                                      programs,
                                                      clock,
                                                      brv::dispatch::mainQueue(),
                                                      dir_ / "working",
                                                      dir_ / "bundle" / "empty.key"};
                return KeynoteCaptureService::create(environment, std::move(remote));
            },
            nullptr);
        KeynoteCaptureServiceAdaptor::Options options;
        options.log = [](const std::string&) {};
        adaptor_ = std::make_unique<KeynoteCaptureServiceAdaptor>(*listener_, options);
        ASSERT_TRUE(adaptor_->exportOn(*server_));
        ASSERT_TRUE(server_->registerService(QString::fromStdString(serviceName_)));
    }

    // Leaves the bus as a crashed service would, its callers' links with it.
    void stop() {
        adaptor_.reset();
        listener_.reset();
        if (server_) {
            server_->unregisterService(QString::fromStdString(serviceName_));
            server_.reset();
            QDBusConnection::disconnectFromBus(connectionName());
        }
    }

    void advance(double seconds) { brv::test::advanceInSteps(clock, seconds); }

    const std::string& serviceName() const { return serviceName_; }
    ServiceDelegate& listener() { return *listener_; }

    brv::ManualClock clock;
    brv::scripting::FakePresentationPrograms programs;

private:
    QString connectionName() const { return QString::fromStdString(connectionStem_) + suffix_; }

    std::string connectionStem_;
    std::string serviceStem_;
    QString suffix_;
    std::string serviceName_;
    std::filesystem::path dir_;
    std::unique_ptr<QDBusConnection> server_;
    std::unique_ptr<ServiceDelegate> listener_;
    std::unique_ptr<KeynoteCaptureServiceAdaptor> adaptor_;
};

}  // namespace keynote::test
