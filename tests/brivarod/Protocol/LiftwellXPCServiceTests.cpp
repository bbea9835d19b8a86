// The daemon's service end to end on the test session bus: a fake
// implementation behind the adaptor on one connection, the proxy on another,
// so every call crosses the bus daemon and is marshalled for real.

#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "tests/support/EventLoop.h"

namespace brivarod {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The upload test compares each id exactly with what the fake received, so they must cross
// unchanged, letter case included. This one is upper case and the next two are lower case, which
// keeps both spellings in use as valid ids throughout the tests.
const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kDelivery = "16fd2706-8baf-433b-82eb-8c7fada847da";

// One received upload, kept by value so that a test can inspect it after the call has ended. The
// field order must follow the brace list in the fake's uploadRecordingWithGuid: most fields are
// strings, so swapping two of them would still compile and quietly mix up the values.
struct UploadCall {
    std::string guid, sessionId, deliveryId;
    XPCDate startDate, endDate;
    std::string path, hostname, authToken;
    std::vector<std::string> streamFilePaths, eventStreamFilePaths;
};

// Answers from fields the test sets; can keep replies to answer them later.
class FakeDaemon : public LiftwellXPCProtocol {
public:
    std::string versionText = "1.0.0";
    QVariantMap status;
    // Empty stands for a recording that is not known, which the service reports as a successful
    // reply without a value and not as an error.
    std::optional<QVariantMap> entry;
    // Empty means success. It is read by answer(), so it decides the outcome of upload, pause and
    // delete but not of version or the two status calls.
    std::optional<LiftwellXPCError> replyError;
    // Honoured by checkStatus and by the calls that go through answer(). version and
    // statusOfRecordingWithGuid ignore it and reply at once, even while other calls are being
    // held.
    bool holdReplies = false;
    // Each closure owns a copy of its reply. Running it answers the call; destroying it without
    // running it drops the reply, and the caller then gets an error.
    std::vector<std::function<void()>> heldReplies;
    std::vector<Completion> droppedCompletions;  // kept only to be destroyed by the test

    std::vector<UploadCall> uploads;
    std::vector<std::string> statusQueries, pauses, deletions;
    // Every override counts itself before doing anything else, so zero proves that a refused
    // request did not reach the implementation by any method.
    int calls = 0;

    void version(std::function<void(std::string)> reply) override {
        ++calls;
        reply(versionText);
    }
    void uploadRecordingWithGuid(const std::string& guid, const std::string& sessionId, const std::string& deliveryId,
                                 XPCDate startDate, XPCDate endDate, const std::string& path,
                                 const std::string& hostname, const std::string& authToken,
                                 const std::vector<std::string>& streamFilePaths,
                                 const std::vector<std::string>& eventStreamFilePaths, Completion reply) override {
        ++calls;
        // Recorded before the reply goes out, so a caller that has its answer can rely on finding
        // the entry.
        uploads.push_back({guid, sessionId, deliveryId, startDate, endDate, path, hostname, authToken, streamFilePaths,
                           eventStreamFilePaths});
        answer(std::move(reply));
    }
    void checkStatus(std::function<void(QVariantMap)> reply) override {
        ++calls;
        // The held closure reads status when it is run, not when the call came in, so a test may
        // still change status in between. answer() differs: it copies replyError at the time of
        // the call.
        if (holdReplies)
            heldReplies.push_back([reply, this] { reply(status); });
        else
            reply(status);
    }
    void statusOfRecordingWithGuid(const std::string& guid,
                                   std::function<void(std::optional<QVariantMap>)> reply) override {
        ++calls;
        statusQueries.push_back(guid);
        reply(entry);
    }
    void pauseUploadOfRecordingWithGuid(const std::string& guid, Completion reply) override {
        ++calls;
        pauses.push_back(guid);
        answer(std::move(reply));
    }
    void deleteRecordingWithGuid(const std::string& guid, Completion reply) override {
        ++calls;
        deletions.push_back(guid);
        answer(std::move(reply));
    }

private:
    // Shared ending of upload, pause and delete. The error is copied into the closure, so changing
    // replyError later does not alter a reply that is already held.
    void answer(Completion reply) {
        if (holdReplies)
            heldReplies.push_back([reply, error = replyError] { reply(error); });
        else
            reply(replyError);
    }
};

// Holds both ends of the service in one process: the adaptor with its fake on server_, the proxies
// on client_. A test sets up daemon_, calls serve() to put it on the bus and then talks to it
// through proxy() or raw messages. The adaptor works on this thread's event loop, so a blocking
// call must go through blocking(), or the thread would wait for a reply that it has to produce
// itself.
class LiftwellXPCServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with server_ and client_ null.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no D-Bus session bus";
        static int instance = 0;
        // Process id plus a counter: the first test of process 4321 gets "4321_1" and the next
        // "4321_2". The suffix also goes into the connection names, because Qt hands back the
        // existing connection when a name is reused within a process.
        suffix_ = QString::number(getpid()) + "_" + QString::number(++instance);
        // Its own name per test: test programs share one bus, and so may the real daemon.
        service_ = liftwellServiceName() + ".test" + suffix_.toStdString();
        // Two differently named connections give two separate bus clients, each with its own
        // unique name. The adaptor therefore sees client_ as a foreign caller, although both live
        // in this process.
        server_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "server" + suffix_));
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "client" + suffix_));
        ASSERT_TRUE(server_->isConnected());
        ASSERT_TRUE(client_->isConnected());
    }

    void TearDown() override {
        // The adaptor goes first, while its connection is still up, and before the fake and the
        // log it writes to.
        adaptor_.reset();
        // Null when SetUp skipped the test before opening any connection.
        if (server_) {
            server_->unregisterService(QString::fromStdString(service_));
            QDBusConnection::disconnectFromBus("server" + suffix_);
            QDBusConnection::disconnectFromBus("client" + suffix_);
            // Opened by just a few tests; for the others the name is unknown to Qt and the call
            // does nothing.
            QDBusConnection::disconnectFromBus("other" + suffix_);
        }
    }

    // Exports the fake; by default with the bus's real caller lookup.
    void serve(std::optional<LiftwellXPCProtocolAdaptor::CallerLookup> lookup = std::nullopt) {
        LiftwellXPCProtocolAdaptor::Options options;
        // Collects the adaptor's log lines in log_, where count() finds them. The closure holds
        // this fixture, so the adaptor must not outlive it.
        options.log = [this](const std::string& line) { log_.push_back(line); };
        // Without an argument the default in Options stays in place; assigning an empty lookup
        // here would replace it.
        if (lookup) options.callerLookup = *lookup;
        adaptor_ = std::make_unique<LiftwellXPCProtocolAdaptor>(daemon_, options);
        std::string error;
        // The object is exported before the name is claimed, so nobody can find the name on the
        // bus without the object behind it. A failed assertion here leaves serve() but not the
        // test that called it.
        ASSERT_TRUE(adaptor_->exportOn(*server_, &error)) << error;
        ASSERT_TRUE(server_->registerService(QString::fromStdString(service_)));
    }

    // Each call makes a new proxy, but all of them share client_. To the adaptor they are one and
    // the same caller, which the tests that count log lines and lookups depend on.
    LiftwellXPCProtocolProxy proxy() const { return LiftwellXPCProtocolProxy(*client_, service_); }

    // A blocking proxy call made on a worker thread while this thread's
    // event loop serves it, as two processes would.
    template <class F>
    auto blocking(F call) {
        // The async policy is required. A deferred future would not become ready in the wait
        // below, and get() would then run the call on this very thread, with nobody left to serve
        // it.
        auto future = std::async(std::launch::async, call);
        // Polls without blocking between events. If the wait runs out, the test is marked as
        // failed, but get() still waits for the worker to finish; that is why the callers' lambdas
        // may capture their locals by reference.
        EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return future.wait_for(0s) == std::future_status::ready; }));
        return future.get();
    }

    // Turns one asynchronous call into a result by running the event loop until its handler fires.
    // It gives an empty optional if the wait runs out, so callers check that before looking
    // inside. T has to be spelled out, since it cannot be deduced from a generic lambda.
    template <class T>
    std::optional<XPCResult<T>> await(std::function<void(LiftwellXPCProtocolProxy::Handler<T>)> start) {
        std::optional<XPCResult<T>> result;
        start([&](XPCResult<T> r) { result.emplace(std::move(r)); });
        brv::test::runEventLoopUntil([&] { return result.has_value(); });
        return result;
    }

    // Counts whole lines that are equal to the text; a longer line that merely contains it does
    // not count.
    int count(const std::string& line) const { return static_cast<int>(std::count(log_.begin(), log_.end(), line)); }

    FakeDaemon daemon_;
    std::vector<std::string> log_;
    std::unique_ptr<LiftwellXPCProtocolAdaptor> adaptor_;
    std::unique_ptr<QDBusConnection> server_, client_;
    QString suffix_;
    std::string service_;
};

TEST_F(LiftwellXPCServiceTest, UploadArgumentsAndDatesArriveIntact) {
    serve();
    // Before the epoch, with a millisecond part, and no end date at all.
    TimePoint start = TimePoint(std::chrono::milliseconds(-86'400'123));
    // The start is one day and 123 ms before the epoch. Losing the sign, rounding to whole seconds
    // or taking a negative count for "no date" would each show up in the comparison below.
    auto result = blocking([&] {
        return proxy().uploadRecordingWithGuid(kGuid, kSession, kDelivery, start, std::nullopt,
                                               "/home/ünï/Recordings/Lecture 1", "127.0.0.1:8443", "A1B2C3D4E5",
                                               {"/home/ünï/Recordings/Lecture 1/a.mp4", "/x/b.aac"}, {});
    });
    ASSERT_TRUE(result.ok()) << result.error().description();
    // Must stop the test on failure, because the next line takes the first element.
    ASSERT_EQ(daemon_.uploads.size(), 1u);
    const UploadCall& call = daemon_.uploads[0];
    EXPECT_EQ(call.guid, kGuid);
    EXPECT_EQ(call.sessionId, kSession);
    EXPECT_EQ(call.deliveryId, kDelivery);
    EXPECT_EQ(call.startDate, start);
    EXPECT_EQ(call.endDate, std::nullopt);
    // Both the folder and a stream file contain non-ASCII letters, so a conversion between
    // std::string and QString that is not UTF-8 on either side would be noticed here.
    EXPECT_EQ(call.path, "/home/ünï/Recordings/Lecture 1");
    EXPECT_EQ(call.hostname, "127.0.0.1:8443");
    EXPECT_EQ(call.authToken, "A1B2C3D4E5");
    EXPECT_EQ(call.streamFilePaths, (std::vector<std::string>{"/home/ünï/Recordings/Lecture 1/a.mp4", "/x/b.aac"}));
    EXPECT_TRUE(call.eventStreamFilePaths.empty());
}

TEST_F(LiftwellXPCServiceTest, EachOperationReachesTheImplementationAndAnswers) {
    serve();
    daemon_.versionText = "1.0.0 (17)";
    daemon_.entry = QVariantMap{{"guid", QString::fromStdString(kGuid)}, {"state", "paused"}};

    auto version = blocking([&] { return proxy().version(); });
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version.value(), "1.0.0 (17)");

    auto found = blocking([&] { return proxy().statusOfRecordingWithGuid(kGuid); });
    ASSERT_TRUE(found.ok()) << found.error().description();
    EXPECT_EQ(found.value(), daemon_.entry);

    // From here the fake answers that it knows no such recording. The call must still succeed,
    // with an empty value, so that a client can tell "not found" from a failure.
    daemon_.entry.reset();
    auto missing = blocking([&] { return proxy().statusOfRecordingWithGuid(kSession); });
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value(), std::nullopt);
    EXPECT_EQ(daemon_.statusQueries, (std::vector<std::string>{kGuid, kSession}));

    // Pause and delete have the same signature, so they are given different ids: a proxy or
    // adaptor that crossed the two would fill the wrong list.
    EXPECT_TRUE(blocking([&] { return proxy().pauseUploadOfRecordingWithGuid(kGuid); }).ok());
    EXPECT_TRUE(blocking([&] { return proxy().deleteRecordingWithGuid(kDelivery); }).ok());
    EXPECT_EQ(daemon_.pauses, std::vector<std::string>{kGuid});
    EXPECT_EQ(daemon_.deletions, std::vector<std::string>{kDelivery});
}

TEST_F(LiftwellXPCServiceTest, NestedStatusSurvivesTheBus) {
    serve();
    // Maps and lists alternate down to the deepest level: status, recordings, files, parts. Qt
    // delivers nested D-Bus containers as packed QDBusArgument values, so the comparison below
    // holds only if every level has been unpacked into plain maps and lists.
    QVariantMap part{{"number", "1"},
                     {"path", "/r/a.mp4"},
                     {"state", "uploaded"},
                     {"bytesWritten", "5242880"},
                     {"percentComplete", "100.00"},
                     {"hasDataTask", "false"}};
    QVariantMap file{{"path", "/r/a.mp4"},
                     {"state", "uploadingParts"},
                     {"bytesWritten", "5242880"},
                     {"percentComplete", "45.31"},
                     {"hasDataTask", "true"},
                     {"dataTaskState", "running"},
                     {"parts", QVariantList{part, part}}};
    // An empty list must come back as an empty list under its key, not as a missing key or a null
    // value.
    QVariantMap emptyFile{{"path", "/r/b.aac"}, {"parts", QVariantList{}}};
    QVariantMap recording{{"guid", QString::fromStdString(kGuid)},
                          {"state", "failed"},
                          {"error", "Access Denied"},
                          {"files", QVariantList{file, emptyFile}}};
    daemon_.status = QVariantMap{{"recordings", QVariantList{recording, QVariantMap{{"guid", "2"}}}}};

    auto status = blocking([&] { return proxy().checkStatus(); });
    ASSERT_TRUE(status.ok()) << status.error().description();
    EXPECT_EQ(status.value(), daemon_.status);

    daemon_.status = QVariantMap{{"recordings", QVariantList{}}};
    auto none = blocking([&] { return proxy().checkStatus(); });
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), daemon_.status);
}

TEST_F(LiftwellXPCServiceTest, ErrorsComeBackWithTheirNames) {
    serve();
    // The request is well formed, since "/etc/passwd" is an absolute path, so it passes the
    // adaptor's checks and the refusal comes from the implementation. The comparison covers the
    // name as well as the text.
    daemon_.replyError = LiftwellXPCError::invalidArgs("File at path: /etc/passwd is not contained inside recording");
    auto result = blocking([&] {
        return proxy().uploadRecordingWithGuid(kGuid, kSession, kDelivery, std::nullopt, std::nullopt, "/r",
                                               "example.org", "T", {"/etc/passwd"}, {});
    });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *daemon_.replyError);

    // A name spelled out here instead of coming from the helper must cross the bus unchanged too.
    daemon_.replyError = LiftwellXPCError{"com.brivaro.brivarod.Error.Busy", "try later"};
    auto pause = blocking([&] { return proxy().pauseUploadOfRecordingWithGuid(kGuid); });
    ASSERT_FALSE(pause.ok());
    EXPECT_EQ(pause.error(), *daemon_.replyError);
}

TEST_F(LiftwellXPCServiceTest, RepliesMayComeLaterAndAsynchronously) {
    serve();
    daemon_.holdReplies = true;
    daemon_.status = QVariantMap{{"recordings", QVariantList{}}};
    LiftwellXPCProtocolProxy client = proxy();

    std::optional<XPCResult<QVariantMap>> status;
    std::optional<XPCResult<XPCNothing>> deleted;
    client.checkStatusAsync([&](XPCResult<QVariantMap> r) { status.emplace(std::move(r)); });
    client.deleteRecordingWithGuidAsync(kGuid, [&](XPCResult<XPCNothing> r) { deleted.emplace(std::move(r)); });
    // Both calls are now inside the fake and unanswered, which also shows that one pending call
    // does not keep the next from being served.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return daemon_.heldReplies.size() == 2; }));
    // Gives a reply sent too early the chance to arrive before the two checks below; without it
    // they could pass merely because nothing had been processed yet.
    brv::test::processEvents();
    EXPECT_FALSE(status.has_value());
    EXPECT_FALSE(deleted.has_value());

    // Run first and cleared afterwards: clearing before they have run would drop the replies and
    // end both calls with errors.
    for (auto& reply : daemon_.heldReplies) reply();
    daemon_.heldReplies.clear();
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return status && deleted; }));
    ASSERT_TRUE(status->ok());
    EXPECT_EQ(status->value(), daemon_.status);
    EXPECT_TRUE(deleted->ok());

    // holdReplies is still set, but the fake's version() does not look at it, so this answer comes
    // without being released.
    auto version = await<std::string>([&](auto handler) { client.versionAsync(handler); });
    ASSERT_TRUE(version && version->ok());
    EXPECT_EQ(version->value(), "1.0.0");
}

TEST_F(LiftwellXPCServiceTest, AReplyDroppedUnansweredEndsTheCallWithAnError) {
    serve();
    daemon_.holdReplies = true;
    LiftwellXPCProtocolProxy client = proxy();
    std::optional<XPCResult<XPCNothing>> paused;
    client.pauseUploadOfRecordingWithGuidAsync(kGuid, [&](XPCResult<XPCNothing> r) { paused.emplace(std::move(r)); });
    // The call must have reached the fake first; otherwise the clear below would find nothing to
    // drop and the reply would stay held.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return daemon_.heldReplies.size() == 1; }));

    daemon_.heldReplies.clear();  // the implementation forgets the call
    // The error has to come from the dropped reply itself and within this limit, not from the
    // caller eventually losing patience.
    ASSERT_TRUE(brv::test::runEventLoopUntil([&] { return paused.has_value(); }, 5s));
    ASSERT_FALSE(paused->ok());
    EXPECT_EQ(paused->error().name, LiftwellXPCErrorName::failed);
}

TEST_F(LiftwellXPCServiceTest, CallersOfAnotherUserAreRefused) {
    int lookups = 0;
    serve([&](const QDBusConnection&, const QString&) -> std::optional<XPCCaller> {
        ++lookups;
        // One more than our own user id is certain to differ from it. The process id is made up
        // and serves to recognise the log line below.
        return XPCCaller{getuid() + 1, 4242};
    });
    auto status = blocking([&] { return proxy().checkStatus(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().name, LiftwellXPCErrorName::accessDenied);
    // Refused before the method is even looked at.
    auto unknown = blocking([&] {
        QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(service_),
                                                           QString::fromStdString(liftwellObjectPath()),
                                                           QString::fromStdString(liftwellInterfaceName()), "nope");
        return client_->call(call, QDBus::Block, 5000);
    });
    // For an accepted caller the same call would end in unknownMethod, so accessDenied shows that
    // the caller is checked before the method name.
    EXPECT_EQ(unknown.errorName().toStdString(), LiftwellXPCErrorName::accessDenied);
    EXPECT_EQ(daemon_.calls, 0);
    EXPECT_EQ(count("Refusing connection from process 4242"), 1);
    // Two refused calls but one lookup and one log line: the verdict on a connection is remembered
    // after its first call.
    EXPECT_EQ(lookups, 1);
}

// The bus's standard interfaces on the service's object: introspection
// names every method, and properties may follow one day.
TEST_F(LiftwellXPCServiceTest, StandardInterfacesAreCheckedLikeTheService) {
    int lookups = 0;
    // Captured by reference in the lookup, so the test can change the answer later for a caller
    // that has not been looked up yet.
    uid_t callerUid = getuid() + 1;
    serve([&](const QDBusConnection&, const QString&) -> std::optional<XPCCaller> {
        ++lookups;
        return XPCCaller{callerUid, 4242};
    });
    auto call = [&](const char* interface, const char* member, QList<QVariant> args = {}) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QString::fromStdString(service_), QString::fromStdString(liftwellObjectPath()), interface, member);
        message.setArguments(args);
        return blocking([&] { return client_->call(message, QDBus::Block, 5000); });
    };
    const QString ours = QString::fromStdString(liftwellInterfaceName());

    QDBusMessage introspection = call("org.freedesktop.DBus.Introspectable", "Introspect");
    EXPECT_EQ(introspection.errorName().toStdString(), LiftwellXPCErrorName::accessDenied);
    // value(0) yields an invalid variant when the list is empty, so this holds for an error
    // without arguments as well as for one with a text.
    EXPECT_FALSE(introspection.arguments().value(0).toString().contains("uploadRecordingWithGuid"));
    for (const char* member : {"Get", "GetAll"}) {
        SCOPED_TRACE(member);
        QList<QVariant> args{ours};
        // Get takes an interface and a property name, GetAll the interface alone. Sending the
        // proper arguments makes sure that the refusal is about the caller and not about the
        // signature.
        if (std::string(member) == "Get") args << QStringLiteral("version");
        EXPECT_EQ(call("org.freedesktop.DBus.Properties", member, args).errorName().toStdString(),
                  LiftwellXPCErrorName::accessDenied);
    }
    // Introspect, Get and GetAll were three calls on one connection, yet they share a single
    // verdict and a single log line.
    EXPECT_EQ(count("Refusing connection from process 4242"), 1);
    EXPECT_EQ(lookups, 1);

    // A caller of our own user is answered with the whole interface.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other" + suffix_);
    // Changing the id would not help client_, whose refusal is already remembered. The new
    // connection has its own unique name on the bus and is looked up afresh.
    callerUid = getuid();
    QDBusMessage message =
        QDBusMessage::createMethodCall(QString::fromStdString(service_), QString::fromStdString(liftwellObjectPath()),
                                       "org.freedesktop.DBus.Introspectable", "Introspect");
    QDBusMessage accepted = blocking([&] { return other.call(message, QDBus::Block, 5000); });
    ASSERT_EQ(accepted.type(), QDBusMessage::ReplyMessage) << accepted.errorMessage().toStdString();
    const QString xml = accepted.arguments().value(0).toString();
    EXPECT_TRUE(xml.contains("<interface name=\"" + ours + "\">")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<method name=\"uploadRecordingWithGuid\">"));
    EXPECT_EQ(daemon_.calls, 0);
}

TEST_F(LiftwellXPCServiceTest, ACallerWhoseUserCannotBeToldIsRefused) {
    // An empty result means that the bus could not say who is calling. This must count as a
    // refusal, not as permission, and the log then shows a placeholder instead of a process id.
    serve([](const QDBusConnection&, const QString&) { return std::optional<XPCCaller>(); });
    auto version = blocking([&] { return proxy().version(); });
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().name, LiftwellXPCErrorName::accessDenied);
    EXPECT_EQ(count("Refusing connection from process <unknown>"), 1);
    EXPECT_EQ(daemon_.calls, 0);
}

TEST_F(LiftwellXPCServiceTest, EachAcceptedCallerIsLoggedOnce) {
    serve();  // the bus's own lookup: this process is of our user
    EXPECT_TRUE(blocking([&] { return proxy().version(); }).ok());
    EXPECT_TRUE(blocking([&] { return proxy().checkStatus(); }).ok());
    // Two proxies made two calls over the same connection, so there is one line. It carries the
    // service's regular name, not the one registered for this test.
    EXPECT_EQ(count("Accepting connection for service: " + liftwellServiceName()), 1);

    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "other" + suffix_);
    EXPECT_TRUE(blocking([&] { return LiftwellXPCProtocolProxy(other, service_).version(); }).ok());
    // The second connection belongs to the same process and user but is logged again: a caller is
    // a bus connection, not a process.
    EXPECT_EQ(count("Accepting connection for service: " + liftwellServiceName()), 2);
}

// One valid request, changed in one place per case.
struct UploadArgs {
    std::string guid = kGuid, sessionId = kSession, deliveryId = kDelivery;
    // Dates are kept in their wire form, as milliseconds in 64 bits with kNoDate for none, so that
    // a case can also set values that no XPCDate could hold.
    std::int64_t startMs = 1'700'000'000'000, endMs = kNoDate;
    std::string path = "/r", hostname = "upload.example.org", token = "0123ABCDEF";
    std::vector<std::string> streams{"/r/a.mp4"}, events;
};

// The name labels a failure in the test output; the function damages one field of a fresh, valid
// UploadArgs.
struct BadUpload {
    const char* name;
    std::function<void(UploadArgs&)> change;
};

TEST_F(LiftwellXPCServiceTest, MalformedUploadArgumentsAreRefusedBeforeTheDaemonSeesThem) {
    serve();
    // Several cases sit right at an edge: 1001 files, an id with one character too many, port 0.
    // The trailing newline catches a pattern that ends in a plain "$", which also matches before a
    // final newline. INT64_MAX milliseconds would overflow on conversion to a clock with finer
    // ticks.
    const BadUpload cases[] = {
        {"guid not a GUID", [](UploadArgs& a) { a.guid = "../../etc"; }},
        {"guid with a trailing newline", [](UploadArgs& a) { a.guid = kGuid + "\n"; }},
        {"session id empty", [](UploadArgs& a) { a.sessionId = ""; }},
        {"delivery id too long", [](UploadArgs& a) { a.deliveryId = kDelivery + "0"; }},
        {"relative folder", [](UploadArgs& a) { a.path = "r"; }},
        {"relative stream file", [](UploadArgs& a) { a.streams = {"a.mp4"}; }},
        {"empty event stream path", [](UploadArgs& a) { a.events = {""}; }},
        {"too many files", [](UploadArgs& a) { a.streams.assign(1001, "/r/a.mp4"); }},
        {"hostname with a path", [](UploadArgs& a) { a.hostname = "evil.example/x?"; }},
        {"empty hostname", [](UploadArgs& a) { a.hostname = ""; }},
        {"port beyond 65535", [](UploadArgs& a) { a.hostname = "127.0.0.1:99999"; }},
        {"port zero", [](UploadArgs& a) { a.hostname = "127.0.0.1:0"; }},
        {"negative port", [](UploadArgs& a) { a.hostname = "127.0.0.1:-1"; }},
        {"empty port", [](UploadArgs& a) { a.hostname = "127.0.0.1:"; }},
        {"a colon alone", [](UploadArgs& a) { a.hostname = ":"; }},
        {"two ports", [](UploadArgs& a) { a.hostname = "127.0.0.1:1:2"; }},
        {"unclosed bracket", [](UploadArgs& a) { a.hostname = "[127.0.0.1"; }},
        {"IPv4 in brackets", [](UploadArgs& a) { a.hostname = "[127.0.0.1]"; }},
        {"IPv6 without brackets", [](UploadArgs& a) { a.hostname = "::1"; }},
        {"not an IPv6 address", [](UploadArgs& a) { a.hostname = "[1:2:3:4:5:6:7:8:9]:443"; }},
        {"empty label", [](UploadArgs& a) { a.hostname = "upload..example.org"; }},
        {"empty token", [](UploadArgs& a) { a.token = ""; }},
        {"token that ends the cookie", [](UploadArgs& a) { a.token = "abc; Domain=evil"; }},
        {"token with a header break", [](UploadArgs& a) { a.token = "abc\r\nX-Evil: 1"; }},
        {"start date beyond the clock", [](UploadArgs& a) { a.startMs = INT64_MAX; }},
        {"end date before the clock", [](UploadArgs& a) { a.endMs = INT64_MIN + 1; }},
    };
    for (const BadUpload& bad : cases) {
        SCOPED_TRACE(bad.name);
        UploadArgs args;
        bad.change(args);
        // Built by hand instead of through the proxy, because the proxy takes dates as time points
        // and could not send the out-of-range numbers.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromStdString(service_), QString::fromStdString(liftwellObjectPath()),
            QString::fromStdString(liftwellInterfaceName()), "uploadRecordingWithGuid");
        auto strings = [](const std::vector<std::string>& v) {
            QStringList list;
            for (const auto& s : v) list << QString::fromStdString(s);
            return list;
        };
        // Order and types must match the method exactly: three strings, two 64-bit integers, three
        // strings, two string lists. A wrong signature is answered with invalidArgs as well, so a
        // slip here would let every case pass for the wrong reason.
        call << QString::fromStdString(args.guid) << QString::fromStdString(args.sessionId)
             << QString::fromStdString(args.deliveryId) << qlonglong(args.startMs) << qlonglong(args.endMs)
             << QString::fromStdString(args.path) << QString::fromStdString(args.hostname)
             << QString::fromStdString(args.token) << strings(args.streams) << strings(args.events);
        QDBusMessage reply = blocking([&] { return client_->call(call, QDBus::Block, 5000); });
        EXPECT_EQ(reply.errorName().toStdString(), LiftwellXPCErrorName::invalidArgs)
            << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.errorMessage().isEmpty());
    }
    EXPECT_TRUE(daemon_.uploads.empty());

    // The unchanged request goes through, so the refusals above are the changes' doing.
    UploadArgs good;
    auto result = blocking([&] {
        XPCDate start;
        dateFromWire(good.startMs, &start);
        return proxy().uploadRecordingWithGuid(good.guid, good.sessionId, good.deliveryId, start, std::nullopt,
                                               good.path, good.hostname, good.token, good.streams, good.events);
    });
    EXPECT_TRUE(result.ok()) << result.error().description();
    // Exactly one upload in total: this one, and none from the cases above.
    EXPECT_EQ(daemon_.uploads.size(), 1u);
}

// A caller told the wrong reason looks for the wrong fault: a huge token is
// refused for its length, whatever octets it holds.
TEST_F(LiftwellXPCServiceTest, ATokenRefusalSaysWhatIsWrongWithTheToken) {
    serve();
    // The limit is 16384 bytes. 120 * 1024 is 122880, far beyond it, while 16385 is the first
    // length refused. The token ending in ";" breaks two rules at once and must be reported for
    // its length, so the length has to be checked before the characters.
    const struct {
        const char* name;
        std::string token;
        std::string message;
    } cases[] = {
        {"empty", "", "The auth token is empty."},
        {"120 KB", std::string(120 * 1024, 'a'), "The auth token is longer than 16384 bytes."},
        {"120 KB ending in a separator", std::string(120 * 1024, 'a') + ";",
         "The auth token is longer than 16384 bytes."},
        {"one byte too many", std::string(16385, 'a'), "The auth token is longer than 16384 bytes."},
        {"a separator", "abc; Domain=evil", "The auth token holds characters a cookie cannot carry."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UploadArgs args;
        auto result = blocking([&] {
            return proxy().uploadRecordingWithGuid(args.guid, args.sessionId, args.deliveryId, std::nullopt,
                                                   std::nullopt, args.path, args.hostname, c.token, args.streams,
                                                   args.events);
        });
        ASSERT_FALSE(result.ok());
        // Compares name and text together, so rewording a message in the adaptor means changing it
        // here too.
        EXPECT_EQ(result.error(), LiftwellXPCError::invalidArgs(c.message));
    }
    EXPECT_TRUE(daemon_.uploads.empty());

    // The longest token a cookie may carry goes through.
    UploadArgs args;
    auto result = blocking([&] {
        return proxy().uploadRecordingWithGuid(args.guid, args.sessionId, args.deliveryId, std::nullopt, std::nullopt,
                                               args.path, args.hostname, std::string(16384, 'a'), args.streams,
                                               args.events);
    });
    EXPECT_TRUE(result.ok()) << result.error().description();
}

TEST_F(LiftwellXPCServiceTest, EveryFormOfHostAndPortIsAccepted) {
    serve();
    // Covers a name and an IPv4 address, the lowest and highest port, 1 and 65535, and IPv6 in
    // brackets with and without a port. The brackets are what separates the address's own colons
    // from the one before the port.
    const char* hosts[] = {"upload.example.org", "127.0.0.1:1",       "127.0.0.1:65535", "[::1]",
                           "[::1]:8443",         "[2001:db8::7]:443", "localhost:8443"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        UploadArgs args;
        auto result = blocking([&] {
            return proxy().uploadRecordingWithGuid(args.guid, args.sessionId, args.deliveryId, std::nullopt,
                                                   std::nullopt, args.path, host, args.token, args.streams,
                                                   args.events);
        });
        EXPECT_TRUE(result.ok()) << result.error().description();
    }
    EXPECT_EQ(daemon_.uploads.size(), std::size(hosts));
}

TEST_F(LiftwellXPCServiceTest, GuidTakingCallsRefuseANonGuid) {
    serve();
    // The last value ends in a perfectly valid GUID, so a check that searches for one instead of
    // matching the whole string would let it through.
    for (const std::string& guid : {std::string(""), std::string("not-a-guid"), std::string("../") + kGuid}) {
        SCOPED_TRACE(guid);
        auto status = blocking([&] { return proxy().statusOfRecordingWithGuid(guid); });
        auto pause = blocking([&] { return proxy().pauseUploadOfRecordingWithGuid(guid); });
        auto removal = blocking([&] { return proxy().deleteRecordingWithGuid(guid); });
        for (const LiftwellXPCError& error : {status.error(), pause.error(), removal.error()})
            EXPECT_EQ(error.name, LiftwellXPCErrorName::invalidArgs);
    }
    EXPECT_EQ(daemon_.calls, 0);
}

TEST_F(LiftwellXPCServiceTest, WrongSignaturesAndUnknownMethodsAreRefused) {
    serve();
    auto call = [&](const char* method, QList<QVariant> args) {
        QDBusMessage message = QDBusMessage::createMethodCall(QString::fromStdString(service_),
                                                              QString::fromStdString(liftwellObjectPath()),
                                                              QString::fromStdString(liftwellInterfaceName()), method);
        message.setArguments(args);
        return blocking([&] { return client_->call(message, QDBus::Block, 5000); });
    };
    // The number travels as a D-Bus integer where the method takes a string; it must be refused,
    // not converted to "42".
    EXPECT_EQ(call("deleteRecordingWithGuid", {42}).errorName().toStdString(), LiftwellXPCErrorName::invalidArgs);
    // Only the first of ten arguments is given, and it is valid, so the refusal is due to the
    // missing ones.
    EXPECT_EQ(call("uploadRecordingWithGuid", {QString::fromStdString(kGuid)}).errorName().toStdString(),
              LiftwellXPCErrorName::invalidArgs);
    EXPECT_EQ(call("formatDisk", {}).errorName().toStdString(), LiftwellXPCErrorName::unknownMethod);
    EXPECT_EQ(daemon_.calls, 0);
}

// A peer that answers checkStatus with the wrong type, as an unrelated
// program owning the name might.
class WrongTypeObject : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Sends the same single string whatever method was called, so it is wrong for a call that
        // expects a map and also for one that expects no value at all.
        connection.send(message.createReply(QStringLiteral("surprise")));
        // Tells Qt that the message has been dealt with; on false Qt would answer with an error of
        // its own.
        return true;
    }
};

TEST_F(LiftwellXPCServiceTest, TheProxyRefusesRepliesOfTheWrongShape) {
    WrongTypeObject object;
    // Takes the place of serve(): the object sits at the path the proxy calls, with no adaptor in
    // between.
    ASSERT_TRUE(server_->registerVirtualObject(QString::fromStdString(liftwellObjectPath()), &object));
    ASSERT_TRUE(server_->registerService(QString::fromStdString(service_)));
    auto status = blocking([&] { return proxy().checkStatus(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().name, LiftwellXPCErrorName::invalidSignature);
    // Pause has no result to return, so even a surplus value counts as the wrong shape and not as
    // success.
    auto paused = blocking([&] { return proxy().pauseUploadOfRecordingWithGuid(kGuid); });
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().name, LiftwellXPCErrorName::invalidSignature);
    // The object lives on this function's stack, while the connection stays open until TearDown,
    // so it has to be taken off the bus before it goes out of scope.
    server_->unregisterObject(QString::fromStdString(liftwellObjectPath()));
}

TEST_F(LiftwellXPCServiceTest, NoOneOnTheNameIsAnErrorNotAHang) {
    // serve() is left out on purpose, so nobody owns the test's name. The bus daemon itself
    // answers with the standard error below, and the proxy must hand that name on unchanged.
    auto status = blocking([&] { return proxy().checkStatus(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
}

}  // namespace
}  // namespace brivarod
