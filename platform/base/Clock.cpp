#include "base/Clock.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>

namespace brv {

namespace {

// The duration as the clocks hold it: NaN and negative are zero, and anything
// past the longest delay (infinity too) is the longest delay, so the cast
// below never leaves the range of its integer.
std::chrono::nanoseconds toNanos(Clock::Seconds s) {
    if (!(s > Clock::Seconds::zero())) return std::chrono::nanoseconds(0);
    if (!(s < Clock::kLongestDelay)) return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::kLongestDelay);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(s);
}

// t + d that stops at the last time point rather than wrapping into the past
// (a manual clock advanced by the longest delay again and again gets there).
template <class TimeT>
TimeT later(TimeT t, std::chrono::nanoseconds d) {
    const auto step = std::chrono::duration_cast<typename TimeT::duration>(d);
    return t > TimeT::max() - step ? TimeT::max() : t + step;
}

// The calls one clock has scheduled, by due time and then scheduling order.
// Shared by both clocks; each decides which thread makes the due calls.
template <class TimeT>
struct Schedule {
    struct Entry {
        TimeT due;
        std::chrono::nanoseconds interval{0};  // zero for a one-shot call
        std::uint64_t id = 0;
        Clock::Task fire;
    };

    std::map<std::pair<TimeT, std::uint64_t>, Entry> entries;
    std::uint64_t nextId = 0;

    std::uint64_t add(TimeT due, std::chrono::nanoseconds interval, Clock::Task fire) {
        const std::uint64_t id = nextId++;
        entries.emplace(std::make_pair(due, id), Entry{due, interval, id, std::move(fire)});
        return id;
    }

    bool remove(TimeT due, std::uint64_t id) { return entries.erase({due, id}) > 0; }

    // Takes the earliest entry due at `until` or before, re-arming a repeating
    // one (*rearmed tells); the caller makes the call outside its lock.
    bool takeDue(TimeT until, Entry* out, bool* rearmed, TimeT* rearmedDue, std::uint64_t* rearmedId) {
        if (entries.empty() || entries.begin()->first.first > until) return false;
        auto node = entries.extract(entries.begin());
        *out = node.mapped();
        *rearmed = false;
        // A repeating call whose next turn would lie past the last time point
        // has had its last turn.
        if (out->interval.count() > 0 && out->due < TimeT::max()) {
            Entry next = node.mapped();
            next.due = later(out->due, out->interval);
            next.id = nextId++;
            *rearmed = true;
            *rearmedDue = next.due;
            *rearmedId = next.id;
            entries.emplace(std::make_pair(next.due, next.id), std::move(next));
        }
        return true;
    }
};

// A repeating call of a zero interval would fire for ever within one instant.
std::chrono::nanoseconds repeatInterval(Clock::Seconds s) {
    if (!(s.count() > 0)) return std::chrono::nanoseconds(0);
    return std::max(toNanos(s), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
}

// The calls one clock has scheduled, with the keys their handles follow.
// Both clocks keep one; each decides which thread makes the due calls.
template <class TimeT>
struct CallTable {
    using Time = TimeT;
    // Where a scheduled call is now; `active` false once stopped or made.
    struct Key {
        TimeT due{};
        std::uint64_t id = 0;
        bool active = true;
    };

    mutable std::mutex mutex;
    std::condition_variable changed;
    Schedule<TimeT> schedule;
    std::map<std::uint64_t, std::shared_ptr<Key>> keys;

    std::shared_ptr<Key> add(TimeT due, std::chrono::nanoseconds interval, Clock::Task fire) {
        auto key = std::make_shared<Key>();
        key->due = due;
        key->id = schedule.add(due, interval, std::move(fire));
        keys.emplace(key->id, key);
        return key;
    }

    void cancel(Key& key) {
        std::lock_guard g(mutex);
        if (!key.active) return;
        key.active = false;
        schedule.remove(key.due, key.id);
        keys.erase(key.id);
        changed.notify_all();
    }

    bool isScheduled(const Key& key) const {
        std::lock_guard g(mutex);
        return key.active;
    }

    // With the lock held: takes the earliest call due at `until` or before and
    // moves its key along (to its next turn, or to inactive).
    bool takeDue(TimeT until, typename Schedule<TimeT>::Entry* entry) {
        bool repeats = false;
        TimeT rearmed{};
        std::uint64_t rearmedId = 0;
        if (!schedule.takeDue(until, entry, &repeats, &rearmed, &rearmedId)) return false;
        auto it = keys.find(entry->id);
        if (it == keys.end()) return true;
        std::shared_ptr<Key> key = it->second;
        keys.erase(it);
        if (repeats) {
            key->due = rearmed;
            key->id = rearmedId;
            keys.emplace(key->id, key);
        } else {
            key->active = false;
        }
        return true;
    }
};

// The handle of one scheduled call. A repeating call moves to a new key each
// time it is re-armed, so the handle follows it through `current`.
template <class Owner>
class ScheduledCall final : public Timer {
public:
    ScheduledCall(std::weak_ptr<Owner> owner, std::shared_ptr<typename Owner::Key> key)
        : owner_(std::move(owner)), key_(std::move(key)) {}
    ~ScheduledCall() override { stop(); }

    void stop() override {
        if (auto owner = owner_.lock()) owner->cancel(*key_);
    }
    bool isActive() const override {
        auto owner = owner_.lock();
        return owner && owner->isScheduled(*key_);
    }

private:
    std::weak_ptr<Owner> owner_;
    std::shared_ptr<typename Owner::Key> key_;
};

}  // namespace

// -------------------------------------------------------------- SystemClock

struct SystemClock::Timers : CallTable<std::chrono::steady_clock::time_point> {
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            Schedule<Time>::Entry entry;
            if (takeDue(std::chrono::steady_clock::now(), &entry)) {
                lock.unlock();
                if (entry.fire) entry.fire();
                entry.fire = nullptr;  // release captures outside the lock
                lock.lock();
                continue;
            }
            if (schedule.entries.empty()) {
                changed.wait(lock);
            } else {
                // A copy: wait_until reads the time again after waking, and a
                // call stopped meanwhile has taken its entry's key with it.
                const Time due = schedule.entries.begin()->first.first;
                changed.wait_until(lock, due);
            }
        }
    }
};

SystemClock::SystemClock() : timers_(std::make_shared<Timers>()) {}

SystemClock::~SystemClock() {
    {
        std::lock_guard g(timers_->mutex);
        timers_->stopping = true;
    }
    timers_->changed.notify_all();
    if (timers_->thread.joinable()) {
        if (timers_->thread.get_id() == std::this_thread::get_id()) {
            timers_->thread.detach();
        } else {
            timers_->thread.join();
        }
    }
}

Clock& Clock::system() {
    // Never destroyed: timers of objects that outlive main() may still stop.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

void SystemClock::sleepFor(Seconds duration) {
    const std::chrono::nanoseconds held = toNanos(duration);
    if (held.count() > 0) std::this_thread::sleep_for(held);
}

bool SystemClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                          const std::function<bool()>& done) {
    return cv.wait_until(lock, later(now(), toNanos(timeout)), done);
}

std::unique_ptr<Timer> SystemClock::callAfter(Seconds delay, Seconds interval, Task fire) {
    std::shared_ptr<Timers::Key> key;
    {
        std::lock_guard g(timers_->mutex);
        if (!timers_->thread.joinable()) {
            // Started on first use, so programs without timers run no extra thread.
            timers_->thread = std::thread([timers = timers_.get()] { timers->run(); });
        }
        key = timers_->add(later(now(), toNanos(delay)), repeatInterval(interval), std::move(fire));
    }
    timers_->changed.notify_all();
    return std::make_unique<ScheduledCall<Timers>>(timers_, std::move(key));
}

// -------------------------------------------------------------- ManualClock

struct ManualClock::State : CallTable<std::chrono::nanoseconds> {  // time since the clock was made
    Time elapsed{0};
    std::chrono::system_clock::time_point wallStart;  // the held wall time when wallHeld
    bool wallHeld = false;
    std::vector<double> sleeps;
    std::vector<double> delays;
    int waiters = 0;
    bool sleepsWait = false;
    int sleepers = 0;

    // Moves time on to `target`, making the calls due by then.
    void advanceTo(Time target) {
        while (true) {
            Schedule<Time>::Entry entry;
            {
                std::lock_guard g(mutex);
                if (!takeDue(target, &entry)) {
                    elapsed = std::max(elapsed, target);
                    break;
                }
                elapsed = std::max(elapsed, entry.due);
            }
            // Outside the lock: the call may schedule or stop calls, or read the time.
            if (entry.fire) entry.fire();
        }
        // Sleeps waiting to be advanced past their end.
        changed.notify_all();
    }
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) { state_->wallStart = std::chrono::system_clock::now(); }

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
    std::lock_guard g(state_->mutex);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(state_->elapsed));
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    std::lock_guard g(state_->mutex);
    if (state_->wallHeld) return state_->wallStart;
    return later(state_->wallStart, state_->elapsed);
}

void ManualClock::setWallNow(std::chrono::system_clock::time_point t) {
    std::lock_guard g(state_->mutex);
    state_->wallHeld = false;
    state_->wallStart = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->elapsed);
}

void ManualClock::holdWallNow(std::chrono::system_clock::time_point t) {
    std::lock_guard g(state_->mutex);
    state_->wallHeld = true;
    state_->wallStart = t;
}

double ManualClock::elapsed() const {
    std::lock_guard g(state_->mutex);
    return std::chrono::duration<double>(state_->elapsed).count();
}

void ManualClock::sleepFor(Seconds duration) {
    {
        std::unique_lock lock(state_->mutex);
        state_->sleeps.push_back(duration.count());
        if (state_->sleepsWait) {
            const State::Time end = later(state_->elapsed, toNanos(duration));
            ++state_->sleepers;
            state_->changed.wait(lock, [&] { return !state_->sleepsWait || state_->elapsed >= end; });
            --state_->sleepers;
            return;
        }
    }
    advance(duration);
}

void ManualClock::setSleepsWait(bool wait) {
    {
        std::lock_guard g(state_->mutex);
        state_->sleepsWait = wait;
    }
    state_->changed.notify_all();
}

int ManualClock::sleepers() const {
    std::lock_guard g(state_->mutex);
    return state_->sleepers;
}

void ManualClock::advance(Seconds duration) {
    State::Time target;
    {
        std::lock_guard g(state_->mutex);
        target = later(state_->elapsed, toNanos(duration));
    }
    state_->advanceTo(target);
}

bool ManualClock::advanceToNextCall() {
    State::Time target;
    {
        std::lock_guard g(state_->mutex);
        if (state_->schedule.entries.empty()) return false;
        target = std::max(state_->elapsed, state_->schedule.entries.begin()->first.first);
    }
    state_->advanceTo(target);
    return true;
}

std::unique_ptr<Timer> ManualClock::callAfter(Seconds delay, Seconds interval, Task fire) {
    std::lock_guard g(state_->mutex);
    state_->delays.push_back(delay.count());
    auto key = state_->add(later(state_->elapsed, toNanos(delay)), repeatInterval(interval), std::move(fire));
    return std::make_unique<ScheduledCall<State>>(state_, std::move(key));
}

std::vector<double> ManualClock::sleeps() const {
    std::lock_guard g(state_->mutex);
    return state_->sleeps;
}

std::vector<double> ManualClock::delays() const {
    std::lock_guard g(state_->mutex);
    return state_->delays;
}

int ManualClock::waiters() const {
    std::lock_guard g(state_->mutex);
    return state_->waiters;
}

int ManualClock::activeTimers() const {
    std::lock_guard g(state_->mutex);
    return static_cast<int>(state_->keys.size());
}

bool ManualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Seconds timeout,
                          const std::function<bool()>& done) {
    const TimePoint deadline = later(now(), toNanos(timeout));
    {
        std::lock_guard g(state_->mutex);
        ++state_->waiters;
    }
    bool result = false;
    // The caller's condition variable wakes us for outcomes; advance() only
    // moves time and cannot reach that variable, so look at the time in short
    // real steps.
    while (true) {
        if (done()) {
            result = true;
            break;
        }
        if (now() >= deadline) {
            result = done();
            break;
        }
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    {
        std::lock_guard g(state_->mutex);
        --state_->waiters;
    }
    return result;
}

}  // namespace brv
