/*
 * A log handle turns each message into one backend call, adding the executable's name and its own
 * subsystem and category. The backend sits in a mutex-guarded slot shared by the process; the
 * default one builds journal fields and falls back to syslog when the send fails. The lock covers
 * fetching or replacing the pointer, not the write itself, so a backend must expect calls from
 * several threads at once.
 */
#include "log/SystemLog.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <mutex>

#include "base/Bundle.h"

namespace brv::log {

// Info and Debug share Default's value and go out as LOG_NOTICE; Fault shares Error's and gives
// LOG_ERR.
int priorityFor(Level level) { return level == Level::Error ? LOG_ERR : LOG_NOTICE; }

namespace {

int sendToJournal(const std::vector<std::string>& fields) {
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    // Points into the caller's strings without copying, so they must live through the send. The
    // explicit length keeps a message with line breaks in one field.
    for (const auto& f : fields) iov.push_back({const_cast<char*>(f.data()), f.size()});
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

void sendToSyslog(int priority, const std::string& message) {
    // The message is data, never a format.
    ::syslog(LOG_USER | priority, "%s", message.c_str());
}

// Never freed: threads may still log while static objects are destroyed at exit.
std::mutex& backendMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<SystemLogBackend>& backendSlot() {
    static auto* backend = new std::shared_ptr<SystemLogBackend>(std::make_shared<JournalBackend>());
    return *backend;
}

}  // namespace

JournalBackend::JournalBackend() : JournalBackend(sendToJournal, sendToSyslog) {}

JournalBackend::JournalBackend(JournalSend journal, SyslogSend syslog)
    : journal_(std::move(journal)), syslog_(std::move(syslog)) {}

std::vector<std::string> JournalBackend::fields(Level level, const std::string& identifier,
                                                const std::string& subsystem, const std::string& category,
                                                const std::string& message) {
    return {
        "MESSAGE=" + message,
        "PRIORITY=" + std::to_string(priorityFor(level)),
        "SYSLOG_IDENTIFIER=" + identifier,
        "BRV_SUBSYSTEM=" + subsystem,
        "BRV_CATEGORY=" + category,
    };
}

void JournalBackend::write(Level level, const std::string& identifier, const std::string& subsystem,
                           const std::string& category, const std::string& message) {
    // Asked per entry rather than once: journald may start or stop while we run.
    if (journal_ && journal_(fields(level, identifier, subsystem, category, message)) >= 0) return;
    // Identifier, subsystem and category are not passed on here; syslog gets the priority and the
    // text.
    if (syslog_) syslog_(priorityFor(level), message);
}

void setSystemLogBackend(std::shared_ptr<SystemLogBackend> backend) {
    std::lock_guard g(backendMutex());
    backendSlot() = backend ? std::move(backend) : std::make_shared<JournalBackend>();
}

std::shared_ptr<SystemLogBackend> systemLogBackend() {
    std::lock_guard g(backendMutex());
    return backendSlot();
}

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void SystemLog::log(Level level, const std::string& message) const {
    // The returned shared pointer lives to the end of this statement, so a backend replaced
    // meanwhile by another thread survives the write.
    systemLogBackend()->write(level, Bundle::main().info().executableName, subsystem_, category_, message);
}

}  // namespace brv::log
