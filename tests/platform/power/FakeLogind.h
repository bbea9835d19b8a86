#pragma once

// A stand-in for logind's manager object on the test's private session bus,
// on a bus connection of its own (as another process would be). It hands out
// inhibitor locks as the write end of a pipe and keeps the read end, so it
// sees, as logind does, when the holder has closed its lock.

#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace brv::test {

class FakeLogind : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";

    FakeLogind();
    ~FakeLogind() override;

    // Whether it owns its name on the bus; tests skip without it.
    bool isRegistered() const { return registered_; }

    void sendPrepareForSleep(bool start);
    void sendPrepareForShutdown(bool start);

    // How Inhibit answers from now on.
    enum class InhibitAnswer { lock, refuse, holdBack };
    void setInhibitAnswer(InhibitAnswer answer) { answer_ = answer; }
    // Answers the calls held back so far with locks.
    void answerHeldBackCalls();

    struct InhibitCall {
        std::string what, who, why, mode;
    };
    const std::vector<InhibitCall>& inhibitCalls() const { return calls_; }
    // How many of the locks handed out are still open at the holder's end.
    int openLocks() const;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode);

private:
    QDBusUnixFileDescriptor newLock();
    void sendSignal(const char* name, bool start);

    QDBusConnection bus_;
    bool registered_ = false;
    InhibitAnswer answer_ = InhibitAnswer::lock;
    std::vector<InhibitCall> calls_;
    std::vector<QDBusMessage> heldBack_;
    std::vector<int> readEnds_;
};

}  // namespace brv::test
