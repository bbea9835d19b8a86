/*
 * Swaps the system log backend for one that collects entries in memory. Each capture puts back the
 * backend it found, so nested captures have to end in reverse order. One mutex guards both writing
 * and reading, so messages may arrive from other threads while a test looks at the entries.
 */
#pragma once

// Sees what the daemon sends to the system log while it exists, then puts
// the previous destination back.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/SystemLog.h"

namespace brivarod::test {

class SystemLogCapture {
public:
    struct Entry {
        brv::log::Level level;
        std::string subsystem;
        std::string category;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    // The old backend is read in the initializer list, before the body replaces it; afterwards it
    // could no longer be found.
    SystemLogCapture() : backend_(std::make_shared<Backend>()), previous_(brv::log::systemLogBackend()) {
        brv::log::setSystemLogBackend(backend_);
    }
    ~SystemLogCapture() { brv::log::setSystemLogBackend(previous_); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<Entry> entries() const {
        std::lock_guard g(backend_->mutex);
        return backend_->entries;
    }
    // Works on the copy that entries returns and takes no lock itself, as the mutex is not
    // recursive.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.push_back(e.message);
        return out;
    }
    void clear() {
        std::lock_guard g(backend_->mutex);
        backend_->entries.clear();
    }

private:
    struct Backend : brv::log::SystemLogBackend {
        mutable std::mutex mutex;
        std::vector<Entry> entries;
        // The unnamed second argument is dropped, so comparisons of entries do not depend on it.
        void write(brv::log::Level level, const std::string&, const std::string& subsystem, const std::string& category,
                   const std::string& message) override {
            std::lock_guard g(mutex);
            entries.push_back({level, subsystem, category, message});
        }
    };
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<brv::log::SystemLogBackend> previous_;
};

}  // namespace brivarod::test
