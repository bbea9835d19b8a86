// The daemon object behind its bus service on a private bus, called through
// the client proxy on another connection, so every call is marshalled for real.

#include <fstream>
#include <optional>

#include <QDBusConnection>

#include "brivarod/Protocol/LiftwellXPCProtocolAdaptor.h"
#include "brivarod/Protocol/LiftwellXPCProtocolProxy.h"
#include "brivarod/RecordingUploader.h"
#include "tests/brivarod/Daemon/DaemonFixture.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateBus.h"

namespace brivarod::test {
namespace {

// The adaptor and the proxy run on this thread's event loop: calls are made
// asynchronously and the loop runs until the answer is in.
template <class T, class Call>
XPCResult<T> await(Call call) {
    // Stays empty until the callback fires, which is how the loop below knows that the answer is
    // in.
    std::optional<XPCResult<T>> result;
    call([&](XPCResult<T> answer) { result.emplace(std::move(answer)); });
    brv::test::runEventLoopUntil([&] { return result.has_value(); });
    // If the loop returns without an answer, the test gets an ordinary failed result, so its ok()
    // check prints "no answer" instead of an empty optional being read.
    return result ? *result : XPCResult<T>(LiftwellXPCError::failed("no answer"));
}

// Adds two connections to one private bus to the daemon fixture: the adaptor exports the daemon on
// `server`, and the tests call it through a proxy on `client`.
class BusTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        // The skip leaves SetUp() here and the test body does not run, but TearDown() still does,
        // with both connections unset.
        if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon did not start";
        // Qt keeps connections by name for the whole process, so two different names are needed to
        // get two separate connections.
        server = QDBusConnection::connectToBus(bus.address(), "daemon-bus-test-server");
        client = QDBusConnection::connectToBus(bus.address(), "daemon-bus-test-client");
        ASSERT_TRUE(server->isConnected());
        ASSERT_TRUE(client->isConnected());
    }

    void TearDown() override {
        // The adaptor was built on the daemon and exported on `server`, so it goes before both.
        // Disconnecting by name then keeps the next test from being handed this test's connection,
        // which leads to a bus of its own.
        adaptor.reset();
        server.reset();
        client.reset();
        QDBusConnection::disconnectFromBus("daemon-bus-test-server");
        QDBusConnection::disconnectFromBus("daemon-bus-test-client");
        DaemonTest::TearDown();
    }

    void serve() {
        start();
        LiftwellXPCProtocolAdaptor::Options options;
        options.log = [](const std::string&) {};
        adaptor = std::make_unique<LiftwellXPCProtocolAdaptor>(*daemon, options);
        std::string error;
        ASSERT_TRUE(adaptor->exportOn(*server, &error)) << error;
        // The name is claimed only after the object is exported, so a caller that finds the
        // service also finds the object behind it.
        ASSERT_TRUE(server->registerService(QString::fromStdString(liftwellServiceName())));
    }

    // Declared before the connections, so it is destroyed after them.
    brv::test::PrivateBus bus;
    // Optional because a QDBusConnection has no default constructor and the bus address is only
    // used in SetUp().
    std::optional<QDBusConnection> server;
    std::optional<QDBusConnection> client;
    std::unique_ptr<LiftwellXPCProtocolAdaptor> adaptor;
};

TEST_F(BusTest, StatusAndUploadRequestsCrossTheBus) {
    serve();
    LiftwellXPCProtocolProxy proxy(*client);

    // With no recordings the answer still has its "recordings" key, holding an empty list.
    auto empty = await<QVariantMap>([&](auto done) { proxy.checkStatusAsync(done); });
    ASSERT_TRUE(empty.ok()) << empty.error().description();
    EXPECT_EQ(empty.value(), (QVariantMap{{"recordings", QVariantList()}}));

    using namespace std::chrono;
    // 09:00:00.750 on 1 May 2024: the 750 milliseconds show what happens to a fraction of a second
    // on the way.
    const auto startDate = system_clock::time_point(sys_days(year(2024) / 5 / 1) + hours(9) + milliseconds(750));
    auto uploaded = await<XPCNothing>([&](auto done) {
        proxy.uploadRecordingWithGuidAsync(kGuid, kSession, kDelivery, startDate, std::nullopt, recordingDir.string(),
                                           kHost, kToken, files, {}, done);
    });
    ASSERT_TRUE(uploaded.ok()) << uploaded.error().description();
    ASSERT_TRUE(uploader());
    // Dates arrive in whole seconds, rounded down: 09:00:00.750 becomes 09:00:00. The end date
    // that was not given must arrive as absent, not as some default date.
    EXPECT_EQ(uploader()->recording()->startDate, floor<seconds>(startDate));
    EXPECT_FALSE(uploader()->recording()->endDate.has_value());

    auto status = await<QVariantMap>([&](auto done) { proxy.checkStatusAsync(done); });
    ASSERT_TRUE(status.ok()) << status.error().description();
    const QVariantList recordings = status.value().value("recordings").toList();
    ASSERT_EQ(recordings.size(), 1);
    const QVariantMap entry = recordings[0].toMap();
    EXPECT_EQ(entry.value("guid").toString().toStdString(), kGuid);
    EXPECT_EQ(entry.value("state").toString(), "uploading");
    ASSERT_EQ(entry.value("files").toList().size(), 2);
    EXPECT_EQ(entry.value("files").toList()[0].toMap().value("path").toString().toStdString(), files[0]);

    auto one =
        await<std::optional<QVariantMap>>([&](auto done) { proxy.statusOfRecordingWithGuidAsync(kOtherGuid, done); });
    // An unknown guid is no error: the call succeeds and carries an empty optional.
    ASSERT_TRUE(one.ok()) << one.error().description();
    EXPECT_FALSE(one.value().has_value());
}

TEST_F(BusTest, RefusalOfTheDaemonReachesTheCallerAsInvalidArgs) {
    serve();
    LiftwellXPCProtocolProxy proxy(*client);
    // Well formed for the bus, but the file is not inside the folder.
    const std::string outside = (dir.path() / "elsewhere.mp4").string();
    // The file really exists, so its place outside the folder is the only thing wrong with the
    // request.
    std::ofstream(outside) << "x";
    auto refused = await<XPCNothing>([&](auto done) {
        proxy.uploadRecordingWithGuidAsync(kGuid, kSession, kDelivery, std::nullopt, std::nullopt,
                                           recordingDir.string(), kHost, kToken, {outside}, {}, done);
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().name, LiftwellXPCErrorName::invalidArgs);
    EXPECT_TRUE(daemon->recordingUploaders().empty());
}

}  // namespace
}  // namespace brivarod::test
