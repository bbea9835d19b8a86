#pragma once

// The system log: entries go to journald with the program's subsystem and
// category as fields of their own, or to syslog where journald is not running
// (containers, minimal sessions).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brv::log {

// The one level type of every logger in the programs. The system log keeps
// two levels; the daemon's finer names are the same two levels under the
// names its callers use.
enum class Level {
    Default,
    Error,
    Info = Default,
    Debug = Default,
    Fault = Error,
};

// journald's PRIORITY for a level (syslog numbering).
int priorityFor(Level level);

// Where entries go. Tests install their own to see what was sent.
class SystemLogBackend {
public:
    virtual ~SystemLogBackend() = default;
    virtual void write(Level level, const std::string& identifier, const std::string& subsystem,
                       const std::string& category, const std::string& message) = 0;
};

// journald first, syslog when journald refuses the entry.
class JournalBackend final : public SystemLogBackend {
public:
    // Sends one entry made of "FIELD=value" strings; answers 0 or a negative errno.
    using JournalSend = std::function<int(const std::vector<std::string>& fields)>;
    using SyslogSend = std::function<void(int priority, const std::string& message)>;

    JournalBackend();  // the real journal and syslog
    JournalBackend(JournalSend journal, SyslogSend syslog);

    void write(Level level, const std::string& identifier, const std::string& subsystem, const std::string& category,
               const std::string& message) override;

    // The fields of one entry: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER, BRV_SUBSYSTEM, BRV_CATEGORY.
    static std::vector<std::string> fields(Level level, const std::string& identifier, const std::string& subsystem,
                                           const std::string& category, const std::string& message);

private:
    JournalSend journal_;
    SyslogSend syslog_;
};

// The process-wide backend; nullptr restores the journal.
void setSystemLogBackend(std::shared_ptr<SystemLogBackend> backend);
std::shared_ptr<SystemLogBackend> systemLogBackend();

// A handle naming where entries come from, like a bundle's log handle.
class SystemLog {
public:
    SystemLog(std::string subsystem, std::string category);
    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }
    // Records the whole message, unredacted; identifier = the main bundle's executable name.
    void log(Level level, const std::string& message) const;

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace brv::log
