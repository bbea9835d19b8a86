// The web sign-in view as a real X11 window under a private Xvfb: it is drawn
// where the screen shows it, and the picture is kept beside the test's build
// output for people to look at.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QStringList>

#include <filesystem>

#include "settings/UserDefaults.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TestFiles.h"

TEST(WebLoginScreenshotTest, TheViewDrawsOnAnXServer) {
    brv::test::PrivateXvfb xvfb;
    const std::string why = xvfb.start(800, 600);
    if (!why.empty()) GTEST_SKIP() << why;
    brv::test::TempDir dir("brv-weblogin-shot");
    const std::string ini = (dir.path() / "Brivaro.ini").string();
    {
        brv::UserDefaults settings(ini);
        settings.setString("Server", "site.example:8443");
        settings.setObject("Servers", QStringList{"site.example:8443", "other.example"});
        settings.synchronize();
    }
    std::filesystem::create_directories(SCREENSHOT_DIR);
    const QString shot = QString(SCREENSHOT_DIR) + "/web-sign-in-view.png";
    QFile::remove(shot);

    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", QString::fromStdString(xvfb.displayName()));
    window.setProcessEnvironment(environment);
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    window.start(WEBLOGIN_WINDOW_PATH, {QString::fromStdString(ini), shot});
    ASSERT_TRUE(window.waitForFinished(60000));
    ASSERT_EQ(window.exitCode(), 0);

    QImage image(shot);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(800, 600));
    // An empty Xvfb screen is one colour; the window brings its own.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 4)
        for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3);
}
