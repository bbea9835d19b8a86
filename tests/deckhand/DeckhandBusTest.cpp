// The service's listener on the test session bus: stub capture objects
// behind the adaptor on one connection, clients on connections of their own,
// so every call and callback crosses the bus daemon.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include "deckhand/DeckhandBus.h"
#include "deckhand/KeynoteCaptureConstants.h"
#include "deckhand/KeynoteCaptureServiceAdaptor.h"
#include "deckhand/KeynoteCaptureServiceErrors.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TestFiles.h"

namespace keynote {
namespace {

// Tests the capture service's listener through a real bus, and its idle exit with a hand-driven
// clock. A client's call crosses the bus to the adaptor, which passes it to the listener; the
// listener's factory makes a stub capture object for that client's connection, and the stub writes
// down what arrives. Callbacks go the other way, from the stub's delegate to the client's
// CallbackReceiver. Client and server share one process, so a test calls serve() first and then
// waits by running the event loop.
const std::string kBusRecording = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kBusPresentation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// Writes down what reaches it; can call back through its delegate.
class StubCaptureObject final : public CaptureObject {
public:
    std::vector<std::string> calls;
    // Set by the factory in serve() and replaced by setDelegate(), so it becomes null once the
    // client has gone.
    std::shared_ptr<KeynoteCaptureServiceDelegate> remote;

    void startDetectionAndCaptureTo(const std::optional<std::string>& folder, const std::optional<std::string>& id,
                                    ErrorReply reply) override {
        // A missing argument is written as "-", which tells it apart from an empty one.
        calls.push_back("start " + folder.value_or("-") + " " + id.value_or("-"));
    }
    void stopDetectionAndCapture() override { calls.push_back("stop"); }
    void stopPresenting() override { calls.push_back("stopPresenting"); }
    // std::to_string writes six decimals, so 2.5 is recorded as "polling 2.500000".
    void setKeynotePollingInterval(double seconds) override { calls.push_back("polling " + std::to_string(seconds)); }
    void extractSlideFiles(const std::vector<std::string>& names, const std::string& path) override {
        calls.push_back("extract " + std::to_string(names.size()) + " " + path);
    }
    void waitForSavingToCompleteAsync() override { calls.push_back("wait"); }
    void descriptionOfScriptableWindowsWithReply(StringReply reply) override { reply(std::nullopt); }
    void descriptionOfKeynoteWindowsWithReply(StringReply reply) override { reply(std::string("windows")); }
    void setDelegate(std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) override {
        // Looked at before the move below, which leaves the parameter empty.
        calls.push_back(delegate ? "delegate" : "no delegate");
        remote = std::move(delegate);
    }
};

// A client's callback object: writes down the member of every call.
class CallbackReceiver final : public QDBusVirtualObject {
public:
    std::vector<QString> members;
    std::vector<QList<QVariant>> arguments;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        members.push_back(message.member());
        arguments.push_back(message.arguments());
        // Tells Qt that the message was handled; with false it would be treated as a call to an
        // unknown method.
        return true;
    }
};

class DeckhandBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here but TearDown still runs, which is why that checks server_ for
        // null.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        static int instance = 0;
        // Connection names are shared by the whole process, and connectToBus returns the existing
        // connection for a known name. The process id and a counter, as in "4711_2", give each
        // test fresh ones.
        suffix_ = QString::number(getpid()) + "_" + QString::number(++instance);
        server_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "deckhand-server" + suffix_));
        ASSERT_TRUE(server_->isConnected());
    }
    void TearDown() override {
        // The adaptor was built on a reference to the listener, so it goes first; the connections
        // are closed after both.
        adaptor_.reset();
        listener_.reset();
        for (const auto& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
        if (server_) QDBusConnection::disconnectFromBus("deckhand-server" + suffix_);
    }

    void serve(std::optional<KeynoteCaptureServiceAdaptor::CallerLookup> lookup = std::nullopt) {
        // Runs when the listener needs an object for a new client. The stub is also kept in
        // stubs_, so a test can still read its calls after the connection has ended.
        listener_ = std::make_unique<ServiceDelegate>(
            [this](std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
                auto stub = std::make_shared<StubCaptureObject>();
                stub->remote = std::move(remote);
                stubs_.push_back(stub);
                return stub;
            },
            nullptr);
        KeynoteCaptureServiceAdaptor::Options options;
        options.log = [this](const std::string& line) { log_.push_back(line); };
        if (lookup) options.callerLookup = *lookup;
        adaptor_ = std::make_unique<KeynoteCaptureServiceAdaptor>(*listener_, options);
        std::string error;
        // A failed assertion leaves only serve(), not the test that called it.
        ASSERT_TRUE(adaptor_->exportOn(*server_, &error)) << error;
    }

    // A client connection with its callback object exported.
    QDBusConnection client(const QString& name, CallbackReceiver* receiver) {
        QString full = name + suffix_;
        // Noted so that TearDown can close the connection by name, also when the test ends early.
        connectionNames_.push_back(full);
        QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, full);
        if (receiver)
            connection.registerVirtualObject(QString::fromLatin1(bus::delegateObjectPath()), receiver,
                                             QDBusConnection::SingleNode);
        return connection;
    }

    QDBusMessage call(QDBusConnection& from, const char* method, const QList<QVariant>& args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            server_->baseService(), QString::fromLatin1(bus::serviceObjectPath()),
            QString::fromStdString(bus::serviceInterface()), QString::fromLatin1(method));
        message.setArguments(args);
        QDBusPendingCall pending = from.asyncCall(message);
        // Runs the event loop instead of blocking, because the server that has to answer lives in
        // this same process.
        brv::test::runEventLoopUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }

    QString suffix_;
    std::unique_ptr<QDBusConnection> server_;
    std::unique_ptr<ServiceDelegate> listener_;
    std::unique_ptr<KeynoteCaptureServiceAdaptor> adaptor_;
    // In the order in which the clients first reached the listener, so index 0 belongs to the
    // first caller.
    std::vector<std::shared_ptr<StubCaptureObject>> stubs_;
    std::vector<std::string> log_;
    std::vector<QString> connectionNames_;
};

TEST_F(DeckhandBusTest, CallersOfAnotherUserAreRefusedAndLearnNothing) {
    // Makes the caller look like another user by adding one to the real user id. The process id
    // 4242 is invented too, and comes back in the expected log line.
    serve([](const QDBusConnection&, const QString&) {
        return std::optional<brv::ipc::BusCaller>(brv::ipc::BusCaller{getuid() + 1, 4242});
    });
    QDBusConnection other = client("other", nullptr);
    for (const char* method : {"stopPresenting", "waitForSavingToCompleteAsync"}) {
        QDBusMessage reply = call(other, method);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName(), QString::fromLatin1(bus::accessDeniedErrorName));
    }
    EXPECT_TRUE(stubs_.empty()) << "no capture object for a refused caller";
    EXPECT_NE(std::find(log_.begin(), log_.end(), "Refusing connection from process 4242"), log_.end());
}

TEST_F(DeckhandBusTest, MalformedArgumentsAreRefusedBeforeTheCaptureObject) {
    serve();
    QDBusConnection app = client("app", nullptr);
    // A deck that is there: the check looks at what the path is.
    brv::test::TempDir dir;
    // The accepted form is recording id, presentation id, then a file with the presentation id as
    // its name and the ending ".key". The refused paths below depart from it.
    const std::filesystem::path deckFolder = dir.path() / kBusRecording / kBusPresentation;
    std::filesystem::create_directories(deckFolder);
    const std::string goodDeck = (deckFolder / (kBusPresentation + ".key")).string();
    std::ofstream(goodDeck) << "deck";
    struct Case {
        const char* what;
        QStringList names;
        std::string path;
    };
    // The first two cases break the path and keep a good name; the last two keep the existing deck
    // and break the name. So a refusal can be traced to one argument.
    const Case refused[] = {
        {"dot-dot in the path", {"slide.001.jpg"}, "/r/" + kBusRecording + "/../" + kBusPresentation + "/x.key"},
        {"dot-dot as the id", {"slide.001.jpg"}, "/r/" + kBusRecording + "/../../" + kBusPresentation + ".key"},
        {"dot-dot in a name", {"../slide.001.jpg"}, goodDeck},
        {"a name of another form", {"passwd"}, goodDeck},
    };
    for (const auto& c : refused) {
        QDBusMessage reply = call(app, "extractSlideFiles", {c.names, QString::fromStdString(c.path)});
        EXPECT_EQ(reply.errorName(), QString::fromLatin1(bus::invalidArgsErrorName)) << c.what;
    }
    // The interval is bounded on both sides: 1e300 s would overflow any timer.
    for (double seconds : {0.0, -1.0, 0.009, 86400.5, 1e300}) {
        // Besides zero and a negative value, this tries a small positive one and 86400.5, half a
        // second more than a day.
        EXPECT_EQ(call(app, "setKeynotePollingInterval", {seconds}).errorName(),
                  QString::fromLatin1(bus::invalidArgsErrorName))
            << seconds;
    }

    // The start's refusals are its own errors, in its reply: a refused
    // folder is not reported as a missing one.
    QDBusMessage start = call(app, "startDetectionAndCaptureTo",
                              {QString::fromStdString("/r/" + kBusRecording), QStringLiteral("../../etc")});
    // The call itself succeeds on the bus and the refusal travels as an error map in its first
    // argument, unlike the bus errors checked above.
    ASSERT_EQ(start.type(), QDBusMessage::ReplyMessage);
    auto error = bus::errorFromWire(qdbus_cast<QVariantMap>(start.arguments().at(0)));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, missingRecordingIDError());
    // Now the id is valid and the folder has the dot-dot, so the error has to be about the folder.
    start = call(app, "startDetectionAndCaptureTo",
                 {QString::fromStdString("/r/../" + kBusRecording), QString::fromStdString(kBusRecording)});
    error = bus::errorFromWire(qdbus_cast<QVariantMap>(start.arguments().at(0)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), KeynoteCaptureServiceErrorDomain);
    EXPECT_EQ(error->code(), captureDirectoryRefused);
    EXPECT_NE(*error, missingFileURLError());

    // One object for all these calls, since they share a connection. It exists although they were
    // refused: arguments are judged after the caller is accepted, while a refused caller gets no
    // object at all.
    ASSERT_EQ(stubs_.size(), 1U);
    EXPECT_EQ(stubs_[0]->calls, std::vector<std::string>{}) << "nothing refused reached the capture object";

    // The same deck with a well-formed name goes through, so the refusals above were not caused by
    // the deck itself.
    EXPECT_EQ(call(app, "extractSlideFiles", {QStringList{"slide.001.jpg"}, QString::fromStdString(goodDeck)}).type(),
              QDBusMessage::ReplyMessage);
    EXPECT_EQ(stubs_[0]->calls, std::vector<std::string>{"extract 1 " + goodDeck});
}

TEST_F(DeckhandBusTest, EachClientConnectionHasItsOwnObjectAndOnlyItsCallbacks) {
    serve();
    CallbackReceiver first, second;
    QDBusConnection a = client("a", &first);
    QDBusConnection b = client("b", &second);
    // Called in this order so that stubs_[0] belongs to "a" and stubs_[1] to "b".
    call(a, "stopPresenting");
    call(b, "waitForSavingToCompleteAsync");
    ASSERT_EQ(stubs_.size(), 2U);
    EXPECT_EQ(stubs_[0]->calls, std::vector<std::string>{"stopPresenting"});
    EXPECT_EQ(stubs_[1]->calls, std::vector<std::string>{"wait"});

    stubs_[0]->remote->stoppedPresenting("P", slideImagesMissingError());
    stubs_[1]->remote->savedArchiveDocuments();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return first.members.size() == 1 && second.members.size() == 1; }));
    // Handles whatever is still queued, so that a callback delivered to the wrong client as well
    // would show up in the exact comparisons below.
    brv::test::processEvents();
    EXPECT_EQ(first.members, std::vector<QString>{"stoppedPresenting"});
    EXPECT_EQ(second.members, std::vector<QString>{"savedArchiveDocuments"});
    // The error is the second argument, after the "P". It is compared as an optional, so an error
    // lost on the way fails the check.
    auto error = bus::errorFromWire(qdbus_cast<QVariantMap>(first.arguments[0].at(1)));
    EXPECT_EQ(error, slideImagesMissingError()) << "code 5 travels without a description";

    QDBusMessage windows = call(a, "descriptionOfKeynoteWindowsWithReply");
    // A text that may be absent travels as a flag and a value, here true and "windows".
    EXPECT_EQ(windows.arguments(), (QList<QVariant>{true, QStringLiteral("windows")}));
}

TEST_F(DeckhandBusTest, ClientLeavingTheBusInvalidatesItsConnection) {
    serve();
    {
        QDBusConnection a = client("leaving", nullptr);
        call(a, "startDetectionAndCaptureTo",
             {QString::fromStdString("/r/" + kBusRecording), QString::fromStdString(kBusRecording)});
    }  // the last handle goes, so disconnecting closes the connection
    ASSERT_EQ(stubs_.size(), 1U);
    // Checked before leaving, so the fall to zero below is known to come from the disconnect.
    EXPECT_EQ(listener_->connectionCount(), 1U);
    QDBusConnection::disconnectFromBus("leaving" + suffix_);
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return listener_->connectionCount() == 0; }));
    // The delegate is cleared before the capture is stopped, so the stop has no way to call back
    // to a client that is gone.
    EXPECT_EQ(stubs_[0]->calls,
              (std::vector<std::string>{"start /r/" + kBusRecording + " " + kBusRecording, "no delegate", "stop"}));
}

TEST(AutomaticTerminationTest, ExitsOnlyAfterTheIdleTimeWithNoClientAndNoDetection) {
    // Time moves only through advance(), so the 30 seconds of idle time cost no real waiting.
    brv::ManualClock clock;
    int exits = 0;
    AutomaticTermination termination(clock, brv::dispatch::mainQueue(), brv::Clock::Seconds(30), [&] { ++exits; });
    EXPECT_TRUE(termination.idleTimerRunning()) << "started by activation and never called: it ends";
    termination.connectionOpened();
    termination.disableAutomaticTermination("Keynote Detection Started");
    // The last client leaves while detection still holds the process, so 60 seconds, twice the
    // idle time, pass without an exit.
    termination.connectionClosed();
    clock.advance(60);
    EXPECT_EQ(exits, 0) << "detection holds the process";
    // Releases the hold under the same text that took it. From here there is neither client nor
    // detection, and the idle time starts.
    termination.enableAutomaticTermination("Keynote Detection Started");
    clock.advance(29);
    EXPECT_EQ(exits, 0);
    // A client arrives after 29 idle seconds. The next 5 would bring the count to 34, past the
    // limit, if the timer were still running.
    termination.connectionOpened();
    clock.advance(5);
    termination.connectionClosed();
    clock.advance(29);
    EXPECT_EQ(exits, 0) << "a new client starts the idle time again";
    // 29 + 1.5 = 30.5 seconds since the last client left, just over the limit, and the exit is
    // called exactly once.
    clock.advance(1.5);
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace keynote
