#pragma once

// User defaults: a program's own settings with registered fall-back values,
// kept in one INI file per program under $XDG_CONFIG_HOME/brivaro/.

#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QSettings;

namespace brv {

class UserDefaults {
public:
    // Called with the key after a value changed through this object.
    using Observer = std::function<void(const std::string& key)>;

    // The program's defaults, in the file of the main bundle's executable name.
    static UserDefaults& standard();
    // The file the defaults of `program` live in.
    static std::string pathForProgram(const std::string& program);

    explicit UserDefaults(const std::string& filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& filePath() const { return path_; }

    // Values answered for keys that hold nothing (or nothing readable).
    // Registering again adds to and replaces earlier registrations; never written to the file.
    void registerDefaults(const std::map<std::string, QVariant>& defaults);

    // The stored value, else the registered default, else an invalid QVariant.
    QVariant objectForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    long long integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;
    std::optional<std::string> stringForKey(const std::string& key) const;

    void setObject(const std::string& key, const QVariant& value);
    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, long long value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void removeObjectForKey(const std::string& key);

    // Writes pending changes to the file (setters do this already).
    bool synchronize();

    // Observers of one key; returns a token for removeObserver().
    int addObserver(const std::string& key, Observer observer);
    void removeObserver(int token);

private:
    std::optional<QVariant> storedValue(const std::string& key) const;
    std::optional<QVariant> registeredValue(const std::string& key) const;
    void notify(const std::string& key);

    std::string path_;
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
    std::map<std::string, QVariant> registered_;
    std::map<int, std::pair<std::string, Observer>> observers_;
    int nextToken_ = 1;
};

}  // namespace brv
