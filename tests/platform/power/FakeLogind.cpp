/*
 * Plays logind's manager on the session bus: it records Inhibit calls, answers them as the test
 * has chosen, and sends the sleep and shutdown signals. Each lock is a pipe whose read end stays
 * here, so openLocks can tell from a hang-up that the holder has closed its end.
 */
#include "tests/platform/power/FakeLogind.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnectionInterface>

namespace brv::test {

namespace {
const QString kConnectionName = QStringLiteral("brv-fake-logind");
}

FakeLogind::FakeLogind() : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnectionName)) {
    // The object is exported before the name is claimed, so a client that sees the name finds the
    // object behind it.
    registered_ = bus_.isConnected() && bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                  bus_.registerService(kService);
}

FakeLogind::~FakeLogind() {
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
    for (int fd : readEnds_) ::close(fd);
    QDBusConnection::disconnectFromBus(kConnectionName);
}

void FakeLogind::sendPrepareForSleep(bool start) { sendSignal("PrepareForSleep", start); }

void FakeLogind::sendPrepareForShutdown(bool start) { sendSignal("PrepareForShutdown", start); }

void FakeLogind::sendSignal(const char* name, bool start) {
    auto signal =
        QDBusMessage::createSignal(kPath, QStringLiteral("org.freedesktop.login1.Manager"), QString::fromLatin1(name));
    signal << start;
    bus_.send(signal);
}

QDBusUnixFileDescriptor FakeLogind::Inhibit(const QString& what, const QString& who, const QString& why,
                                            const QString& mode) {
    // Recorded before the answer is chosen, so refused and held back calls count too.
    calls_.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString()});
    switch (answer_) {
    case InhibitAnswer::refuse:
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Not allowed"));
        return {};
    case InhibitAnswer::holdBack:
        // Keeps Qt from sending the return value as the reply; the stored message lets
        // answerHeldBackCalls reply later.
        setDelayedReply(true);
        heldBack_.push_back(message());
        return {};
    case InhibitAnswer::lock: break;
    }
    return newLock();
}

void FakeLogind::answerHeldBackCalls() {
    for (auto& call : heldBack_) bus_.send(call.createReply(QVariant::fromValue(newLock())));
    heldBack_.clear();
}

QDBusUnixFileDescriptor FakeLogind::newLock() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    // The write end is closed here once Qt has its duplicate, otherwise this process would keep
    // the pipe open and the lock would count as held forever.
    readEnds_.push_back(fds[0]);
    QDBusUnixFileDescriptor lock(fds[1]);  // Qt keeps a copy of its own
    ::close(fds[1]);
    return lock;
}

int FakeLogind::openLocks() const {
    int open = 0;
    for (int fd : readEnds_) {
        // The zero timeout makes poll return at once.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++open;  // no hang-up: a write end is still open somewhere
    }
    return open;
}

}  // namespace brv::test
