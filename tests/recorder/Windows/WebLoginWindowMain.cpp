// weblogin-window <settings.ini> <screenshot.png>
//
// Shows the web sign-in view on the display it is given (QT_QPA_PLATFORM=xcb
// under the test's Xvfb), waits until it is drawn, saves a picture of the
// whole screen and exits: 0 when the picture was saved.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "log/LogDateFormatter.h"
#include "recorder/Services/WebLoginViewController.h"
#include "recorder/Windows/WebLoginWidget.h"
#include "settings/UserDefaults.h"

int main(int argc, char** argv) {
    // Like a program of the tree: the log lines carry the real time.
    brv::log::LogDateFormatter::shared().setClock(brv::Clock::system());
    QApplication app(argc, argv);
    brv::dispatch::mainQueue();
    if (argc != 3) return 2;
    brv::UserDefaults settings(argv[1]);
    brivaro::WebLoginViewController::registerDefaults(settings);
    brivaro::WebLoginViewController::Environment environment;
    environment.settings = &settings;
    environment.openUrl = [](const std::string&) { return false; };
    environment.clock = &brv::Clock::system();
    brivaro::WebLoginViewController controller(environment);
    brivaro::WebLoginWidget widget(controller);
    widget.setWindowTitle("Brivaro Recorder");
    widget.show();
    int status = 1;
    // Exposed and painted once the event loop has turned a few times.
    QTimer::singleShot(500, &app, [&] {
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        status = shot.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
        app.quit();
    });
    app.exec();
    return status;
}
