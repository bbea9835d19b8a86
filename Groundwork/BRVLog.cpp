#include "BRVLog.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "BRVBundleLogAdditions.h"
#include "BRVLogDateFormatter.h"

namespace {

// Never freed: threads may still log while static objects are destroyed at exit.
std::mutex& observerMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<int, BRVLogObserver>& observers() {
    static auto* o = new std::map<int, BRVLogObserver>;
    return *o;
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

}  // namespace

void BRVLogMessage(BRVLogLevel level, const std::string& message) {
    defaultLog().log(level == BRVLogLevel::Error ? brv::log::Level::Error : brv::log::Level::Default, message);

    // One write per line: lines from different threads never mix.
    if (brv::log::LogFile* file = logFileHandle()) {
        file->append(BRVLogDateFormatter::shared().stringFromNow() + " " + message + "\n");
    }

    std::vector<BRVLogObserver> copy;
    {
        std::lock_guard g(observerMutex());
        for (auto& [_, o] : observers()) copy.push_back(o);
    }
    for (auto& o : copy) o(level, message);
}

void BRVLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    BRVLogMessage(BRVLogLevel::Default, message);
}

void BRVLogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    BRVLogMessage(BRVLogLevel::Error, message);
}

int BRVAddLogObserver(BRVLogObserver observer) {
    static int next = 1;
    std::lock_guard g(observerMutex());
    int token = next++;
    observers()[token] = std::move(observer);
    return token;
}

void BRVRemoveLogObserver(int token) {
    std::lock_guard g(observerMutex());
    observers().erase(token);
}
