#pragma once

// The presentation programs' stand-in as a process of the test's own, on
// the test's bus under a bus name of its own, with its control interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QProcess>
#include <QVariantMap>

namespace brv::test {

class PresentationStandinProcess {
public:
    // `busAddress` empty: the session bus.
    explicit PresentationStandinProcess(const QString& busAddress = {});
    ~PresentationStandinProcess();
    PresentationStandinProcess(const PresentationStandinProcess&) = delete;
    PresentationStandinProcess& operator=(const PresentationStandinProcess&) = delete;

    // False when the process did not come up on the bus.
    bool isReady() const { return ready_; }
    std::string output() const { return output_; }
    const std::string& serviceName() const { return serviceName_; }
    QDBusConnection& connection() { return *connection_; }

    // A control command; the answer's map (empty when the call failed).
    QVariantMap control(const QString& command, const QVariantMap& arguments = {});

    // Launches a copy; its instance id.
    std::string launch(const std::optional<std::string>& version, const std::string& name = "Keynote");
    int64_t processIdentifier(const std::string& instance);
    // Opens a deck file in the copy; the document's id.
    std::string openDeck(const std::string& instance, const std::string& path);
    void startShow(const std::string& instance) { control("startShow", {{"instance", q(instance)}}); }
    void goToSlide(const std::string& instance, int64_t slide) {
        control("goToSlide", {{"instance", q(instance)}, {"slide", static_cast<qlonglong>(slide)}});
    }
    void endShow(const std::string& instance) { control("endShow", {{"instance", q(instance)}}); }
    void quit(const std::string& instance) { control("quit", {{"instance", q(instance)}}); }

    // Ends the process at once, as a crash would.
    void kill();
    // Stops the process as a hung program stops (SIGSTOP): every call to it
    // waits until the caller's time-out. resume() lets it go on.
    void pause();
    void resume();

    static QString q(const std::string& text) { return QString::fromStdString(text); }

private:
    QProcess process_;
    std::string serviceName_;
    QString connectionName_;
    std::optional<QDBusConnection> connection_;
    std::string output_;
    bool ready_ = false;
    std::map<std::string, int64_t> pids_;
};

}  // namespace brv::test
