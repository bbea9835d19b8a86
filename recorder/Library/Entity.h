#pragma once

#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

class RecordingStore;

// The kinds a stored attribute may have; each maps to one SQLite column type.
enum class AttributeKind { String, Integer32, Double, Boolean, Date, Binary };

struct AttributeDescription {
    const char* name;
    AttributeKind kind;
};

// One record of the store. Attribute values are kept by the attribute's name,
// as the SQL layer carries them (text, integer, real, blob; dates as
// microseconds since the Unix epoch), so that loading and saving need no code
// per attribute. Every change marks the record for the next save and is
// announced at once to the observers of the key and of every derived key that
// depends on it, as key-value observers expect.
//
// Records belong to their store and live on the main thread.
class Entity {
public:
    using Date = std::chrono::system_clock::time_point;
    using Observer = std::function<void()>;

    virtual ~Entity();
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    virtual const char* entityName() const = 0;

    RecordingStore* store() const { return store_; }
    // The row id once the record has been saved; 0 before.
    int64_t objectID() const { return objectID_; }
    bool isDeleted() const { return deleted_; }

    // An invalid QVariant reads as "no value".
    QVariant value(const std::string& key) const;
    void setValue(const std::string& key, const QVariant& value);

    // Called after every change of `key`, or of a value `key` is derived from.
    int addObserver(const std::string& key, Observer observer);
    void removeObserver(int token);

protected:
    explicit Entity(RecordingStore* store);

    // Tells the observers of `key` and of the keys derived from it.
    void announce(const std::string& key);
    // The derived keys whose value depends on `key`.
    virtual std::vector<std::string> keysDerivedFrom(const std::string& key) const;
    // Marks the record for saving without announcing anything (relationships).
    void markChanged();

    std::optional<std::string> stringValue(const std::string& key) const;
    void setStringValue(const std::string& key, const std::optional<std::string>& value);
    std::optional<int32_t> int32Value(const std::string& key) const;
    void setInt32Value(const std::string& key, std::optional<int32_t> value);
    std::optional<double> doubleValue(const std::string& key) const;
    void setDoubleValue(const std::string& key, std::optional<double> value);
    std::optional<bool> boolValue(const std::string& key) const;
    void setBoolValue(const std::string& key, std::optional<bool> value);
    std::optional<Date> dateValue(const std::string& key) const;
    void setDateValue(const std::string& key, std::optional<Date> value);

private:
    friend class RecordingStore;

    RecordingStore* store_;
    int64_t objectID_ = 0;
    bool deleted_ = false;
    bool pendingSave_ = false;
    std::map<std::string, QVariant> values_;
    std::map<int, std::pair<std::string, Observer>> observers_;
    int nextToken_ = 1;
};

// Dates as the store keeps them.
int64_t microsecondsSinceEpoch(Entity::Date date);
Entity::Date dateFromMicroseconds(int64_t microseconds);

}  // namespace recorder
