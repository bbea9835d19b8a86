#pragma once

// The presentation programs' stand-in on the bus: it answers the scripting
// calls of ScriptingWire.h for the copies of "Keynote" and "PowerPoint" it
// runs, announces their launches and exits, and takes the commands of
// tests and the demo on its control interface (launch, quit, open a deck,
// start a show, go to a slide, end it, change the version, hide "playing",
// hold back, delay or fail saves and exports, post the legacy extension's
// slide-change signal). Every call is handled on the main thread, one after
// another, as a program handles its events.

#include <memory>

#include <QDBusConnection>
#include <QDBusVirtualObject>

#include "dispatch/Dispatch.h"
#include "tests/support/FakePresentationPrograms.h"

namespace standin {

class PresentationStandin final : public QDBusVirtualObject {
    Q_OBJECT
public:
    explicit PresentationStandin(QDBusConnection connection);
    ~PresentationStandin() override;

    bool exportObject();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    void handle(const QDBusMessage& message);
    QVariantMap send(const QString& command, const QVariantMap& arguments);
    QVariantMap control(const QString& command, const QVariantMap& arguments);
    void emitNotice(const brv::scripting::WorkspaceNotice& notice);

    QDBusConnection connection_;
    brv::scripting::FakePresentationPrograms programs_;
    std::unique_ptr<brv::scripting::Subscription> notices_;
    brv::dispatch::SerialQueue answers_{"standin-answers"};
    double writeDelaySeconds_ = 0;
};

}  // namespace standin
