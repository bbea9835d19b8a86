// The real Brivaro on a private Xvfb, bus and keyring against devserver: a
// "record" link the site's launch page handed out, given as the program's
// argument the way the desktop starts it, signs the application in and opens
// the recording view on the link's folder instead of the launch sign-in.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>

#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "settings/UserDefaults.h"
#include "tests/devserver/core/CurlCall.h"
#include "tests/support/EventLoop.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

namespace {

constexpr const char* kPhysics = "7e52c243-b593-414e-800a-aa086a42194b";

// Signs in to the site's pages as a browser would and returns the launch
// link the launch page sends the browser to.
std::string launchLinkFromSite(devserver::DevServerHarness& server, const std::string& query) {
    using devserver::test::curlCall;
    const auto form =
        curlCall("POST", server.baseUrl() + "/Brivaro/Pages/Auth/Login.aspx", server.caPath(),
                 "username=ada&password=correct+horse+battery", {"Content-Type: application/x-www-form-urlencoded"});
    const auto setCookie = form.headers.find("set-cookie");
    if (setCookie == form.headers.end()) return {};
    const std::string cookie = setCookie->second.substr(0, setCookie->second.find(';'));
    const auto launch = curlCall("GET", server.baseUrl() + "/Brivaro/Pages/Recorder/LaunchRecorder.aspx?" + query,
                                 server.caPath(), "", {"Cookie: " + cookie});
    const auto location = launch.headers.find("location");
    return location == launch.headers.end() ? std::string() : location->second;
}

QString windowsNamed(const QString& display, const QString& name) {
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    search.setProcessEnvironment(env);
    search.start("xdotool", {"search", "--name", "^" + name + "$"});
    search.waitForFinished(10000);
    return QString::fromUtf8(search.readAllStandardOutput()).trimmed();
}

TEST(ShellLaunchLinkTest, ALinkGivenAtStartSignsInAndOpensTheRecordingViewOnItsFolder) {
    brv::test::PrivateKeyring keyring;
    if (const std::string why = keyring.start(); !why.empty()) GTEST_SKIP() << why;
    brv::test::PrivateXvfb xvfb;
    if (const std::string why = xvfb.start(1024, 768); !why.empty()) GTEST_SKIP() << why;

    devserver::HarnessOptions options;
    options.services = {devserver::makeRecorderSoapService, devserver::makeSitePagesService,
                        devserver::makeFoldersApiService};
    devserver::DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string site = server.baseUrl().substr(std::string("https://").size());
    const std::string link = launchLinkFromSite(server, std::string("a=record&f=") + kPhysics);
    ASSERT_EQ(link.rfind("brivaro://", 0), 0u) << link;

    brv::test::TempDir dir{"brv-shell-link"};
    const auto root = dir.path();
    {
        // The site is one of the user's, and its test CA is trusted.
        brv::UserDefaults settings((root / "config" / "brivaro" / "Brivaro.ini").string());
        settings.setString("Server", site);
        settings.setObject("Servers", QStringList{QString::fromStdString(site)});
        settings.setString("CABundlePath", server.caPath());
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(root.string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_STATE_HOME", QString::fromStdString((root / "state").string()));
    env.insert("DISPLAY", QString::fromStdString(xvfb.displayName()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess brivaro;
    brivaro.setProcessEnvironment(env);
    brivaro.setProcessChannelMode(QProcess::ForwardedChannels);
    brivaro.start(BRIVARO_PATH, {QString::fromStdString(link)});
    ASSERT_TRUE(brivaro.waitForStarted(30000));

    const QString display = QString::fromStdString(xvfb.displayName());
    const bool recordingView = brv::test::runEventLoopUntil(
        [&] { return !windowsNamed(display, "Record A Session").isEmpty(); }, std::chrono::seconds(90));
    std::vector<std::string> methods;
    for (const auto& line : server.requestLog("soap.recorder"))
        methods.push_back(line["notes"].toObject()["soapMethod"].toString().toStdString());
    brivaro.kill();
    brivaro.waitForFinished(30000);
    EXPECT_TRUE(recordingView) << "the recording view never showed";
    // Signed in with the link, not with a password or saved cookies.
    EXPECT_NE(std::find(methods.begin(), methods.end(), "LoginWithOAuth"), methods.end())
        << testing::PrintToString(methods);
    EXPECT_TRUE(windowsNamed(display, "Manage Recordings").isEmpty());
}

}  // namespace
