#include "tests/support/PresentationStandinProcess.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QProcessEnvironment>

#include "scripting/ScriptingWire.h"

namespace brv::test {

PresentationStandinProcess::PresentationStandinProcess(const QString& busAddress) {
    static int instance = 0;
    ++instance;
    serviceName_ = "com.brivaro.test.Standin" + std::to_string(getpid()) + "_" + std::to_string(instance);
    connectionName_ = QString::fromStdString("standin-control-" + std::to_string(instance));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!busAddress.isEmpty()) environment.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(PRESENTATION_STANDIN_PATH, {"--name", QString::fromStdString(serviceName_)});
    // A safety net: the line comes as soon as the name is taken.
    while (process_.waitForReadyRead(20000)) {
        output_ += process_.readAllStandardOutput().toStdString();
        if (output_.find('\n') != std::string::npos) break;
    }
    ready_ = output_.rfind("ready ", 0) == 0;
    connection_ = busAddress.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
                                       : QDBusConnection::connectToBus(busAddress, connectionName_);
    if (!connection_->isConnected()) ready_ = false;
}

PresentationStandinProcess::~PresentationStandinProcess() {
    kill();
    connection_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
}

void PresentationStandinProcess::kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
}

void PresentationStandinProcess::pause() {
    if (process_.state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
}

void PresentationStandinProcess::resume() {
    if (process_.state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
}

QVariantMap PresentationStandinProcess::control(const QString& command, const QVariantMap& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromStdString(serviceName_), QString::fromLatin1(scripting::wire::objectPath()),
        QString::fromStdString(scripting::wire::controlInterfaceName()), QStringLiteral("Control"));
    message << command << arguments;
    QDBusMessage reply = connection_->call(message, QDBus::Block, 20000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return scripting::wire::plain(reply.arguments().at(0)).toMap();
}

std::string PresentationStandinProcess::launch(const std::optional<std::string>& version, const std::string& name) {
    QVariantMap arguments{{"name", q(name)}};
    if (version) arguments.insert("version", q(*version));
    QVariantMap answer = control("launch", arguments);
    std::string instance = answer.value("instance").toString().toStdString();
    pids_[instance] = answer.value("pid").toLongLong();
    return instance;
}

int64_t PresentationStandinProcess::processIdentifier(const std::string& instance) {
    auto known = pids_.find(instance);
    return known == pids_.end() ? -1 : known->second;
}

std::string PresentationStandinProcess::openDeck(const std::string& instance, const std::string& path) {
    return control("openDeck", {{"instance", q(instance)}, {"path", q(path)}})
        .value("document")
        .toString()
        .toStdString();
}

}  // namespace brv::test
