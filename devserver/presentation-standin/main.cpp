// The presentation programs' stand-in: a test and demo program, not
// installed. It takes the bus name given by --name (by default the one
// Deckhand looks for) on the session bus and answers there until it is
// ended.

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QStringList>

#include "devserver/presentation-standin/PresentationStandin.h"
#include "scripting/ScriptingWire.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QString name = QString::fromStdString(brv::scripting::wire::defaultServiceName());
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--name" && i + 1 < args.size()) {
            name = args[++i];
        } else {
            std::fprintf(stderr, "usage: presentation-standin [--name BUS_NAME]\n");
            return 2;
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "presentation-standin: no session bus\n");
        return 1;
    }
    standin::PresentationStandin programs(bus);
    if (!programs.exportObject() || !bus.registerService(name)) {
        std::fprintf(stderr, "presentation-standin: cannot take the bus name %s\n", name.toUtf8().constData());
        return 1;
    }
    // Tests wait for this line before they drive the programs.
    std::printf("ready %s\n", name.toUtf8().constData());
    std::fflush(stdout);
    return app.exec();
}
