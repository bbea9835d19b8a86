#include "Groundwork/BRVLog.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Groundwork/BRVBundleLogAdditions.h"
#include "log/Log.h"

namespace groundwork {

namespace {

// An observer with the threads that are calling it right now, so that its
// removal can wait for them: the caller frees what the observer captured as
// soon as removal returns.
struct ObserverEntry {
    BRVLogObserver observer;
    bool removed = false;
    std::multiset<std::thread::id> callers;
};

struct ObserverRegistry {
    std::mutex mutex;
    std::condition_variable callFinished;
    std::map<int, std::shared_ptr<ObserverEntry>> entries;
    int nextToken = 1;
};

// Never freed: threads may still log while static objects are destroyed at exit.
ObserverRegistry& registry() {
    static auto* r = new ObserverRegistry;
    return *r;
}

void callObservers(BRVLogLevel level, const std::string& message) {
    auto& r = registry();
    const auto self = std::this_thread::get_id();
    std::vector<std::shared_ptr<ObserverEntry>> entries;
    {
        std::lock_guard g(r.mutex);
        for (auto& [_, entry] : r.entries) entries.push_back(entry);
    }
    // No lock is held while an observer runs: it may log or remove itself.
    for (auto& entry : entries) {
        {
            std::lock_guard g(r.mutex);
            if (entry->removed) continue;
            entry->callers.insert(self);
        }
        // Signed off even when the observer throws, or removal would wait forever.
        struct SignOff {
            ObserverRegistry& r;
            ObserverEntry& entry;
            std::thread::id self;
            ~SignOff() {
                std::lock_guard g(r.mutex);
                entry.callers.erase(entry.callers.find(self));
                r.callFinished.notify_all();
            }
        } signOff{r, *entry, self};
        entry->observer(level, message);
    }
}

}  // namespace

std::string BRVStringWithFormatArguments(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, arguments);
    return out;
}

void BRVLogMessage(BRVLogLevel level, const std::string& message) {
    brv::log::logLine(defaultLog(), logFileHandle(), level, message);
    callObservers(level, message);
}

void BRVLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = BRVStringWithFormatArguments(format, args);
    va_end(args);
    BRVLogMessage(BRVLogLevel::Default, message);
}

void BRVLogError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = BRVStringWithFormatArguments(format, args);
    va_end(args);
    BRVLogMessage(BRVLogLevel::Error, message);
}

int BRVAddLogObserver(BRVLogObserver observer) {
    auto& r = registry();
    auto entry = std::make_shared<ObserverEntry>();
    entry->observer = std::move(observer);
    std::lock_guard g(r.mutex);
    const int token = r.nextToken++;
    r.entries[token] = std::move(entry);
    return token;
}

void BRVRemoveLogObserver(int token) {
    auto& r = registry();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(r.mutex);
    auto it = r.entries.find(token);
    if (it == r.entries.end()) return;
    auto entry = it->second;
    r.entries.erase(it);
    entry->removed = true;
    // Waits for calls on other threads; a call on this thread is the caller
    // itself (an observer removing itself) and must not be waited for.
    r.callFinished.wait(lock, [&] { return entry->callers.count(self) == entry->callers.size(); });
}

}  // namespace groundwork
