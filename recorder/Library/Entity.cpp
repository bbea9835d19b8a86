/*
 * Keeps a record's attributes in one map of variants and turns typed reads and writes into
 * operations on it. The typed setters end in setValue, which stores or erases the value, marks the
 * record with its store and then announces the key, so observers already see the new value. The
 * typed getters go through value and return nothing for an absent key. Writes belong on the main
 * thread.
 */
#include "recorder/Library/Entity.h"

#include "recorder/Library/RecordingStore.h"

namespace recorder {

Entity::Entity(RecordingStore* store) : store_(store) {}

Entity::~Entity() = default;

QVariant Entity::value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? QVariant() : it->second;
}

void Entity::setValue(const std::string& key, const QVariant& value) {
    assertOnMainThread("Entity::setValue");
    if (value.isValid() && !value.isNull()) {
        values_[key] = value;
    } else {
        // Null and invalid both remove the entry, so a getter finds no value instead of a null it
        // would convert to 0 or an empty string.
        values_.erase(key);
    }
    markChanged();
    announce(key);
}

void Entity::markChanged() {
    if (store_) store_->markChanged(this);
}

int Entity::addObserver(const std::string& key, Observer observer) {
    // Tokens count up and are not handed out again, so removing with an old token cannot drop a
    // later observer.
    int token = nextToken_++;
    observers_.emplace(token, std::make_pair(key, std::move(observer)));
    return token;
}

void Entity::removeObserver(int token) { observers_.erase(token); }

std::vector<std::string> Entity::keysDerivedFrom(const std::string&) const { return {}; }

void Entity::announce(const std::string& key) {
    std::vector<std::string> keys{key};
    for (auto& derived : keysDerivedFrom(key)) keys.push_back(derived);
    // An observer may remove itself or others while being told: call from a
    // copy of the tokens and skip the ones that are gone.
    std::vector<int> tokens;
    // The map is ordered by token, so observers run in the order they were added; one added during
    // the announcement waits for the next change.
    for (auto& [token, entry] : observers_) {
        for (auto& k : keys) {
            if (entry.first == k) tokens.push_back(token);
        }
    }
    for (int token : tokens) {
        auto it = observers_.find(token);
        if (it == observers_.end()) continue;
        // Run a copy: an observer that removes itself would otherwise destroy the function while
        // it is still running.
        Observer observer = it->second.second;
        observer();
    }
}

std::optional<std::string> Entity::stringValue(const std::string& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

void Entity::setStringValue(const std::string& key, const std::optional<std::string>& value) {
    setValue(key, value ? QVariant(QString::fromStdString(*value)) : QVariant());
}

std::optional<int32_t> Entity::int32Value(const std::string& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return std::nullopt;
    return static_cast<int32_t>(v.toLongLong());
}

void Entity::setInt32Value(const std::string& key, std::optional<int32_t> value) {
    setValue(key, value ? QVariant(static_cast<qlonglong>(*value)) : QVariant());
}

std::optional<double> Entity::doubleValue(const std::string& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toDouble();
}

void Entity::setDoubleValue(const std::string& key, std::optional<double> value) {
    setValue(key, value ? QVariant(*value) : QVariant());
}

std::optional<bool> Entity::boolValue(const std::string& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return std::nullopt;
    // The setter stores 0 or 1, but any nonzero integer reads as true.
    return v.toLongLong() != 0;
}

void Entity::setBoolValue(const std::string& key, std::optional<bool> value) {
    setValue(key, value ? QVariant(static_cast<qlonglong>(*value ? 1 : 0)) : QVariant());
}

std::optional<Entity::Date> Entity::dateValue(const std::string& key) const {
    QVariant v = value(key);
    if (!v.isValid()) return std::nullopt;
    return dateFromMicroseconds(v.toLongLong());
}

void Entity::setDateValue(const std::string& key, std::optional<Date> value) {
    setValue(key, value ? QVariant(static_cast<qlonglong>(microsecondsSinceEpoch(*value))) : QVariant());
}

// Where the clock is finer than a microsecond the rest is dropped: 1.0000019 s after the epoch is
// stored as 1000001.
int64_t microsecondsSinceEpoch(Entity::Date date) {
    return std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
}

Entity::Date dateFromMicroseconds(int64_t microseconds) {
    return Entity::Date(std::chrono::duration_cast<Entity::Date::duration>(std::chrono::microseconds(microseconds)));
}

}  // namespace recorder
