/*
 * Turns JSON text into a Fixture and stops at the first problem, so a caller gets either a
 * complete fixture or nullopt with a message. loadFixture opens the file, checks its size and
 * hands the bytes to parseFixture. That one takes users, then folders, then sessions, because
 * sessions are checked against the folder ids gathered just before. Messages name the array, index
 * and member, such as "users[2].userId is not a GUID".
 */
#include "devserver/core/FixtureLoader.h"
#include "devserver/core/Failure.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <set>

namespace devserver {

namespace {

// fail() for functions that answer with an optional.
std::nullopt_t refuse(std::string* error, const std::string& why) {
    fail(error, why);
    return std::nullopt;
}

// Reads string members; all must be present and of string type.
bool readStrings(const QJsonValue& value, const std::string& where,
                 std::initializer_list<std::pair<const char*, std::string*>> members, std::string* error) {
    // Checked first because toObject() would turn a non-object into an empty object, and the
    // message would then blame the first member instead.
    if (!value.isObject()) return fail(error, where + " is not an object");
    const QJsonObject object = value.toObject();
    // Targets are written one at a time, so a failure on a later member leaves the earlier ones
    // filled. Callers must discard the half-read record when this returns false.
    for (const auto& [name, target] : members) {
        // An absent key yields an undefined value, which is not a string, so missing and wrongly
        // typed members fail the same test. An empty string passes.
        const QJsonValue member = object.value(QLatin1String(name));
        if (!member.isString()) return fail(error, where + "." + name + " is missing or not a string");
        *target = member.toString().toStdString();
    }
    return true;
}

// An empty array is accepted; only an absent member or one of another type fails.
bool readArray(const QJsonObject& root, const char* name, QJsonArray* out, std::string* error) {
    const QJsonValue value = root.value(QLatin1String(name));
    if (!value.isArray()) return fail(error, std::string(name) + " is missing or not an array");
    *out = value.toArray();
    return true;
}

}  // namespace

bool isGuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens of 8-4-4-4-12 sit at indexes 8, 13 (8+1+4), 18 and 23. The cast in the other
        // branch matters because isxdigit is undefined for negative char values.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<Fixture> parseFixture(const QByteArray& json, std::string* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Text such as [1, 2] parses without error but has no members to read, so it is refused here
    // too.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fail(error, "fixture is not a JSON object: " + parseError.errorString().toStdString());
        return std::nullopt;
    }
    Fixture fixture;
    // Keeps the whole document, including members that the code below does not read.
    fixture.raw = document.object();
    QJsonArray users, folders, sessions;
    if (!readArray(fixture.raw, "users", &users, error) || !readArray(fixture.raw, "folders", &folders, error) ||
        !readArray(fixture.raw, "sessions", &sessions, error)) {
        return std::nullopt;
    }

    std::set<std::string> userNames;
    for (qsizetype i = 0; i < users.size(); ++i) {
        const std::string where = "users[" + std::to_string(i) + "]";
        User user;
        if (!readStrings(users[i], where,
                         {{"userId", &user.userId},
                          {"userName", &user.userName},
                          {"password", &user.password},
                          {"displayName", &user.displayName}},
                         error)) {
            return std::nullopt;
        }
        if (!isGuid(user.userId)) return refuse(error, where + ".userId is not a GUID");
        // The insert reports false for a name already in the set. Names compare byte for byte, so
        // "Ann" and "ann" count as two users.
        if (!userNames.insert(user.userName).second) return refuse(error, where + ".userName repeats");
        fixture.users.push_back(std::move(user));
    }

    // Holds the ids exactly as spelled. isGuid takes either case, but a parentId or folderId must
    // repeat the id in the same case to be found.
    std::set<std::string> folderIds;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const std::string where = "folders[" + std::to_string(i) + "]";
        Folder folder;
        if (!readStrings(folders[i], where,
                         {{"id", &folder.id}, {"name", &folder.name}, {"parentId", &folder.parentId}}, error)) {
            return std::nullopt;
        }
        if (!isGuid(folder.id)) return refuse(error, where + ".id is not a GUID");
        if (!folderIds.insert(folder.id).second) return refuse(error, where + ".id repeats");
        fixture.folders.push_back(std::move(folder));
    }
    // Runs after all folders are read, since a folder may come before its parent in the array. An
    // empty parentId is accepted as no parent.
    for (size_t i = 0; i < fixture.folders.size(); ++i) {
        const std::string& parent = fixture.folders[i].parentId;
        if (!parent.empty() && !folderIds.count(parent)) {
            fail(error, "folders[" + std::to_string(i) + "].parentId names no folder");
            return std::nullopt;
        }
    }

    for (qsizetype i = 0; i < sessions.size(); ++i) {
        const std::string where = "sessions[" + std::to_string(i) + "]";
        Session session;
        if (!readStrings(sessions[i], where,
                         {{"id", &session.id}, {"name", &session.name}, {"folderId", &session.folderId}}, error)) {
            return std::nullopt;
        }
        if (!isGuid(session.id)) return refuse(error, where + ".id is not a GUID");
        // Unlike a folder's parentId, this may not be empty: the set holds only GUIDs, so an empty
        // string is never found.
        if (!folderIds.count(session.folderId)) return refuse(error, where + ".folderId names no folder");
        fixture.sessions.push_back(std::move(session));
    }
    return fixture;
}

std::optional<Fixture> loadFixture(const std::string& path, std::string* error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        fail(error, "cannot read fixture " + path);
        return std::nullopt;
    }
    // A seed file is small; refuse anything that would not be one.
    constexpr qint64 kMaxFixtureBytes = 16 * 1024 * 1024;
    // Tested before readAll, so an oversized file is not pulled into memory. Exactly 16777216
    // bytes still passes.
    if (file.size() > kMaxFixtureBytes) {
        fail(error, "fixture " + path + " is too large");
        return std::nullopt;
    }
    return parseFixture(file.readAll(), error);
}

std::string defaultFixturePath() { return std::string(DEVSERVER_SOURCE_DIR) + "/fixtures/default.json"; }

}  // namespace devserver
