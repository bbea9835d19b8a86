#include "settings/UserDefaults.h"

#include <QSettings>
#include <QString>

#include <vector>

#include "base/Bundle.h"

namespace brv {

namespace {

QString qkey(const std::string& key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// INI files hold text, so a value stored in an earlier run comes back as a
// string; these read it the way it read in the run that stored it (a flag
// stored as "true" is 1 as a number, any non-zero number is true as a flag)
// or the way a person would have written it. Nothing means "not readable".
std::optional<bool> readFlagText(const QString& text) {
    const QString s = text.trimmed().toLower();
    if (s == "true" || s == "yes") return true;
    if (s == "false" || s == "no") return false;
    return std::nullopt;
}

std::optional<double> readDouble(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1.0 : 0.0;
    if (auto flag = readFlagText(v.toString())) return *flag ? 1.0 : 0.0;
    bool ok = false;
    double d = v.toString().trimmed().toDouble(&ok);
    if (ok) return d;
    return std::nullopt;
}

std::optional<bool> readBool(const QVariant& v) {
    if (auto d = readDouble(v)) return *d != 0.0;
    return std::nullopt;
}

std::optional<long long> readInteger(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
    if (auto flag = readFlagText(v.toString())) return *flag ? 1 : 0;
    bool ok = false;
    const QString s = v.toString().trimmed();
    long long n = s.toLongLong(&ok);
    if (ok) return n;
    // "3.0" and similar: a whole number written as a real.
    double d = s.toDouble(&ok);
    if (ok && d >= -9.2e18 && d <= 9.2e18) return static_cast<long long>(d);
    return std::nullopt;
}

std::optional<std::string> readString(const QVariant& v) {
    if (!v.isValid() || !v.canConvert<QString>()) return std::nullopt;
    // Lists and maps convert to an empty string; they are not strings.
    if (v.typeId() == QMetaType::QStringList || v.typeId() == QMetaType::QVariantList ||
        v.typeId() == QMetaType::QVariantMap)
        return std::nullopt;
    return v.toString().toStdString();
}

// Tries the stored value, then the registered one.
template <typename T, typename Reader>
T readWithFallback(const std::optional<QVariant>& stored, const std::optional<QVariant>& registered, Reader read,
                   T otherwise) {
    if (stored) {
        if (auto v = read(*stored)) return *v;
    }
    if (registered) {
        if (auto v = read(*registered)) return *v;
    }
    return otherwise;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(pathForProgram(Bundle::main().info().executableName));
    return defaults;
}

std::string UserDefaults::pathForProgram(const std::string& program) {
    // The name comes from our own bundle, but a slash or a dot-dot would still
    // move the file out of the folder.
    std::string name = program;
    for (char& c : name)
        if (c == '/') c = '_';
    if (name.empty() || name == "." || name == "..") name = "defaults";
    return configurationBase() + "/brivaro/" + name + ".ini";
}

UserDefaults::UserDefaults(const std::string& filePath)
    : path_(filePath), settings_(std::make_unique<QSettings>(qkey(filePath), QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() {
    std::lock_guard g(mutex_);
    settings_->sync();
}

void UserDefaults::registerDefaults(const std::map<std::string, QVariant>& defaults) {
    std::lock_guard g(mutex_);
    for (const auto& [k, v] : defaults) registered_[k] = v;
}

std::optional<QVariant> UserDefaults::storedValue(const std::string& key) const {
    std::lock_guard g(mutex_);
    QVariant v = settings_->value(qkey(key));
    if (!v.isValid()) return std::nullopt;
    return v;
}

std::optional<QVariant> UserDefaults::registeredValue(const std::string& key) const {
    std::lock_guard g(mutex_);
    auto it = registered_.find(key);
    if (it == registered_.end()) return std::nullopt;
    return it->second;
}

QVariant UserDefaults::objectForKey(const std::string& key) const {
    if (auto v = storedValue(key)) return *v;
    if (auto v = registeredValue(key)) return *v;
    return {};
}

bool UserDefaults::boolForKey(const std::string& key) const {
    return readWithFallback<bool>(storedValue(key), registeredValue(key), readBool, false);
}

long long UserDefaults::integerForKey(const std::string& key) const {
    return readWithFallback<long long>(storedValue(key), registeredValue(key), readInteger, 0);
}

double UserDefaults::doubleForKey(const std::string& key) const {
    return readWithFallback<double>(storedValue(key), registeredValue(key), readDouble, 0.0);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    auto stored = storedValue(key);
    if (stored) {
        if (auto s = readString(*stored)) return s;
    }
    if (auto reg = registeredValue(key)) return readString(*reg);
    return std::nullopt;
}

void UserDefaults::setObject(const std::string& key, const QVariant& value) {
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    bool changed;
    {
        std::lock_guard g(mutex_);
        const QVariant before = settings_->value(qkey(key));
        changed = !before.isValid() || before != value;
        settings_->setValue(qkey(key), value);
        settings_->sync();
    }
    if (changed) notify(key);
}

void UserDefaults::setBool(const std::string& key, bool value) { setObject(key, QVariant(value)); }
void UserDefaults::setInteger(const std::string& key, long long value) { setObject(key, QVariant(value)); }
void UserDefaults::setDouble(const std::string& key, double value) { setObject(key, QVariant(value)); }
void UserDefaults::setString(const std::string& key, const std::string& value) {
    setObject(key, QVariant(qkey(value)));
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    bool changed;
    {
        std::lock_guard g(mutex_);
        changed = settings_->contains(qkey(key));
        settings_->remove(qkey(key));
        settings_->sync();
    }
    if (changed) notify(key);
}

bool UserDefaults::synchronize() {
    std::lock_guard g(mutex_);
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

int UserDefaults::addObserver(const std::string& key, Observer observer) {
    std::lock_guard g(mutex_);
    const int token = nextToken_++;
    observers_[token] = {key, std::move(observer)};
    return token;
}

void UserDefaults::removeObserver(int token) {
    std::lock_guard g(mutex_);
    observers_.erase(token);
}

void UserDefaults::notify(const std::string& key) {
    std::vector<Observer> due;
    {
        std::lock_guard g(mutex_);
        for (const auto& [_, entry] : observers_)
            if (entry.first == key) due.push_back(entry.second);
    }
    // Outside the lock: an observer usually reads the new value.
    for (auto& o : due) o(key);
}

}  // namespace brv
