// A stand-in for the upload daemon that the status tool's tests start
// through D-Bus activation: it serves one fixed status on the daemon's bus
// name and ends soon after it has answered, or after a safety limit.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"

namespace {

// Answers the upload daemon's protocol with fixed values, so that the status tool can be tested
// against a real process on a real bus. main() picks the bus, exports the object through the
// adaptor, takes the service name and runs the event loop. A checkStatus call sends the fixed tree
// and starts a short timer that ends the process; if that call does not come, a longer timer does.
class FixedStatusDaemon : public brivarod::LiftwellXPCProtocol {
public:
    void version(std::function<void(std::string)> reply) override { reply("test"); }
    void uploadRecordingWithGuid(const std::string&, const std::string&, const std::string&, brivarod::XPCDate,
                                 brivarod::XPCDate, const std::string&, const std::string&, const std::string&,
                                 const std::vector<std::string>&, const std::vector<std::string>&,
                                 Completion reply) override {
        // Refuses with an error, where pausing and deleting below reply with none, so an upload
        // sent here by mistake does not look accepted.
        reply(brivarod::LiftwellXPCError::failed("not served here"));
    }
    void checkStatus(std::function<void(QVariantMap)> reply) override {
        // One finished part and one just started give the file 5242880 of 10485760 bytes, the
        // 50.00 % below. Only the second part has a task state; StatusToolTests.cpp expects "none"
        // for the first.
        QVariantMap first{{"number", "1"},
                          {"state", "uploaded"},
                          {"bytesWritten", "5242880"},
                          {"percentComplete", "100.00"},
                          {"hasDataTask", "false"}};
        QVariantMap second{{"number", "2"},         {"state", "uploading"},
                           {"bytesWritten", "0"},   {"percentComplete", "0.00"},
                           {"hasDataTask", "true"}, {"dataTaskState", "running"}};
        QVariantMap file{{"path", "/r/talk.mp4"},     {"state", "uploadingParts"},
                         {"bytesWritten", "5242880"}, {"percentComplete", "50.00"},
                         {"hasDataTask", "false"},    {"parts", QVariantList{first, second}}};
        QVariantMap recording{{"guid", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                              {"sessionId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
                              {"deliveryId", "16FD2706-8BAF-433B-82EB-8C7FADA847DA"},
                              {"state", "uploading"},
                              {"files", QVariantList{file}}};
        reply(QVariantMap{{"recordings", QVariantList{recording}}});
        // Quitting is put off by 200 ms so that the event loop can still send the reply; the tool
        // would otherwise risk losing its answer.
        QTimer::singleShot(200, qApp, &QCoreApplication::quit);
    }
    void statusOfRecordingWithGuid(const std::string&, std::function<void(std::optional<QVariantMap>)> reply) override {
        reply(std::nullopt);
    }
    void pauseUploadOfRecordingWithGuid(const std::string&, Completion reply) override { reply(std::nullopt); }
    void deleteRecordingWithGuid(const std::string&, Completion reply) override { reply(std::nullopt); }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An activated service is told which bus started it.
    QString starter = qEnvironmentVariable("DBUS_STARTER_ADDRESS");
    // Falls back to the session bus when the variable is unset or empty, as in a start by hand.
    QDBusConnection bus = starter.isEmpty() ? QDBusConnection::sessionBus()
                                            : QDBusConnection::connectToBus(starter, QStringLiteral("starter"));
    // Declared before the adaptor, which works on it, and therefore destroyed after it.
    FixedStatusDaemon daemon;
    brivarod::LiftwellXPCProtocolAdaptor::Options options;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    brivarod::LiftwellXPCProtocolAdaptor adaptor(daemon, options);
    std::string error;
    // The object is exported before the name is taken, because calls waiting for the activated
    // name are delivered once it has an owner. If the export fails, the name is not requested.
    if (!adaptor.exportOn(bus, &error) ||
        !bus.registerService(QString::fromStdString(brivarod::liftwellServiceName()))) {
        std::fprintf(stderr, "fake daemon: %s\n", error.c_str());
        return 1;
    }
    // Ends a process that was started but not asked for its status within 20 seconds.
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    return app.exec();
}
