#include "crash/CrashLogWriter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/PosixError.h"

namespace brv::crash {

namespace {

// Everything below the handler runs inside a signal handler of a broken
// process: no allocation, no locks, no stdio, no time zone files. The paths
// are copied into fixed storage at installation, and the text is put together
// in fixed buffers.

constexpr std::size_t kPathCapacity = 4096;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kFrameCapacity = 128;

struct InstalledPaths {
    char folder[kPathCapacity];
    char prefix[kCrashLogPrefixLength + 1];
    char liveLog[kPathCapacity];
};

// Written by the installation before the handler can run, read only after.
InstalledPaths installed;
// The first crashing thread writes the log; any other one that crashes
// meanwhile takes the default action at once.
std::atomic<bool> entered{false};
// A stack overflow leaves no room on the thread's own stack for the handler.
alignas(16) char alternateStack[128 * 1024];

// A text in a fixed buffer; what does not fit is cut off.
class FixedText {
public:
    void add(const char* text) {
        while (*text != '\0' && size_ + 1 < sizeof buffer_) buffer_[size_++] = *text++;
        buffer_[size_] = '\0';
    }
    void addNumber(unsigned long long value, int width = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < static_cast<int>(sizeof digits));
        for (int pad = count; pad < width; ++pad) add("0");
        char one[2] = {0, 0};
        while (count > 0) {
            one[0] = digits[--count];
            add(one);
        }
    }
    void addHex(std::uintptr_t value) {
        static const char kDigits[] = "0123456789abcdef";
        add("0x");
        char one[2] = {0, 0};
        for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
            one[0] = kDigits[(value >> shift) & 0xf];
            add(one);
        }
    }
    const char* text() const { return buffer_; }
    std::size_t size() const { return size_; }

private:
    char buffer_[kPathCapacity + 256] = {};
    std::size_t size_ = 0;
};

struct CivilTime {
    long long year;
    unsigned month, day, hour, minute, second;
};

// The UTC calendar time of a count of seconds since 1970, by the days-from-
// civil arithmetic (no tables, no time zone).
CivilTime civilTimeOf(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
    }
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// "YYYY-MM-DD", for the log's time and its file's name alike.
void addDate(FixedText& text, const CivilTime& time) {
    text.addNumber(static_cast<unsigned long long>(time.year), 4);
    text.add("-");
    text.addNumber(time.month, 2);
    text.add("-");
    text.addNumber(time.day, 2);
}

void writeReport(int fd, int signal, const siginfo_t* info, const CivilTime& time) {
    FixedText head;
    head.add("Signal: ");
    head.addNumber(static_cast<unsigned>(signal));
    head.add(" (");
    head.add(signalName(signal));
    head.add(")\nFault address: ");
    head.addHex(reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr));
    head.add("\nTime: ");
    addDate(head, time);
    head.add(" ");
    head.addNumber(time.hour, 2);
    head.add(":");
    head.addNumber(time.minute, 2);
    head.add(":");
    head.addNumber(time.second, 2);
    head.add(" UTC\nProcess: ");
    head.addNumber(static_cast<unsigned long long>(::getpid()));
    head.add("\nFrames:\n");
    writeAll(fd, head.text(), head.size());
    void* frames[kFrameCapacity];
    int count = ::backtrace(frames, kFrameCapacity);
    ::backtrace_symbols_fd(frames, count, fd);
}

void restoreDefaultAndRaise(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // Blocked while this handler runs, it is delivered as the handler returns.
    ::raise(signal);
}

void onCrash(int signal, siginfo_t* info, void*) {
    if (entered.exchange(true)) {
        restoreDefaultAndRaise(signal);
        return;
    }
    // The wall time straight from the kernel: the program's clock object is
    // nothing a signal handler may call into.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const CivilTime time = civilTimeOf(now.tv_sec);
    FixedText base;
    base.add(installed.folder);
    base.add("/");
    base.add(installed.prefix);
    addDate(base, time);
    base.add("-");
    base.addNumber(time.hour, 2);
    base.addNumber(time.minute, 2);
    base.addNumber(time.second, 2);
    base.add("-");
    base.addNumber(static_cast<unsigned long long>(::getpid()));
    FixedText crashPath = base;
    crashPath.add(kCrashLogExtension);
    int fd = ::open(crashPath.text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        writeReport(fd, signal, info, time);
        ::close(fd);
    }
    if (installed.liveLog[0] != '\0') {
        FixedText logPath = base;
        logPath.add(kCrashLogLiveLogExtension);
        ::link(installed.liveLog, logPath.text());
    }
    restoreDefaultAndRaise(signal);
}

bool copyInto(char* target, std::size_t capacity, const std::string& text) {
    if (text.size() >= capacity || text.find('\0') != std::string::npos) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

bool installCrashLogWriter(const std::string& folder, const std::string& prefix, const std::string& liveLogPath,
                           brv::Error* error) {
    // The name adds the time, the process id and the extension to the folder.
    constexpr std::size_t kNameRoom = kCrashLogPrefixLength + kCrashLogTimeLength + 40;
    if (prefix.size() != kCrashLogPrefixLength || prefix.find('/') != std::string::npos || folder.empty() ||
        folder.size() + kNameRoom >= kPathCapacity || !copyInto(installed.folder, kPathCapacity, folder) ||
        !copyInto(installed.prefix, sizeof installed.prefix, prefix) ||
        !copyInto(installed.liveLog, kPathCapacity, liveLogPath)) {
        brv::assignError(error, brv::posixError(EINVAL, "Cannot write crash logs named " + prefix + " in " + folder));
        return false;
    }
    std::error_code made;
    if (std::filesystem::create_directories(folder, made)) ::chmod(folder.c_str(), 0700);
    if (made) {
        brv::assignError(error, brv::fileError(made.value(), folder));
        return false;
    }
    // The first call loads the unwinder; inside the handler it would allocate.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    if (::sigaltstack(&stack, nullptr) != 0) {
        brv::assignError(error, brv::posixError(errno, "Cannot set the crash handler's stack"));
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = onCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : kCrashSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            brv::assignError(error, brv::posixError(errno, std::string("Cannot handle ") + signalName(signal)));
            return false;
        }
    }
    return true;
}

}  // namespace brv::crash
