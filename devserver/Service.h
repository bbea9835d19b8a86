// The seam between devserver's core (transport, request log, faults, store,
// accounts) and the endpoint groups that speak each client protocol. An endpoint
// group sees only this header, so it can be unit-tested with hand-made
// Request values and a fake store.
#pragma once

#include "base/Clock.h"
#include "devserver/HttpMessage.h"

#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devserver {

class LaunchLinks;

// What a handler adds to the request's line in the request log (for example the
// SOAP method name). Keys are short camelCase words; values are never secrets.
struct Exchange {
    std::map<std::string, std::string> notes;
    // Set by a fault rule with result=: the SOAP services answer the call with
    // this instead of running it ("false": a result of false; "empty": a reply
    // without a result element).
    std::string soapResultOverride;
    void note(const std::string& key, const std::string& value) { notes[key] = value; }
};

using Handler = std::function<void(const Request&, Response&, Exchange&)>;

// Routes are path patterns (regular expressions over the path without the
// query; see matchRoute). The route name labels the request in the log and is what
// fault rules refer to, so it must be stable: "<group>.<operation>", e.g.
// "upload.createSession".
class Router {
public:
    virtual ~Router() = default;
    virtual void get(const std::string& pattern, const std::string& routeName, Handler handler) = 0;
    virtual void post(const std::string& pattern, const std::string& routeName, Handler handler) = 0;
    virtual void put(const std::string& pattern, const std::string& routeName, Handler handler) = 0;
    virtual void del(const std::string& pattern, const std::string& routeName, Handler handler) = 0;
};

// The S3-compatible store behind the pre-signed URLs (s3rver, or an endpoint
// given on the command line).
class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    virtual std::string bucket() const = 0;

    // A URL for one request to the store, signed with query-string authentication
    // (signature version 2). `subresources` holds the signed sub-resources
    // ("uploads", "uploadId", "partNumber"); an empty value means a bare name
    // such as "?uploads". The content type is part of the signature, so the
    // client must send exactly this one ("" for none).
    virtual std::string presign(const std::string& method, const std::string& key, const std::string& contentType,
                                const std::map<std::string, std::string>& subresources,
                                std::chrono::seconds validFor) = 0;

    struct ObjectInfo {
        std::uint64_t size = 0;
        std::string md5Hex;  // MD5 of the stored bytes, lower-case hex
    };
    // Reads the stored object back (devserver signs its own request) so that a
    // completion can be checked against what the client declared.
    virtual std::optional<ObjectInfo> objectInfo(const std::string& key, std::string* error) = 0;
    // The stored object's size alone. A store that can tell it without sending
    // the object (an S3 HEAD) overrides this; reading a large object back costs
    // the store as much work as receiving it did.
    virtual std::optional<std::uint64_t> objectSize(const std::string& key, std::string* error) {
        std::optional<ObjectInfo> info = objectInfo(key, error);
        if (!info) return std::nullopt;
        return info->size;
    }
};

// Users and passwords come from the fixture; tokens are issued by the sign-in
// endpoints and checked by every endpoint that needs a signed-in user.
struct User {
    std::string userId;  // GUID text
    std::string userName;
    std::string password;
    std::string displayName;
};

class Accounts {
public:
    explicit Accounts(std::vector<User> users) : users_(std::move(users)) {}

    std::optional<User> findUser(const std::string& userName) const;
    // The password check compares in constant time; an unknown user fails the
    // same way as a wrong password.
    std::optional<User> checkPassword(const std::string& userName, const std::string& password) const;
    // A fresh random token (URL-safe, 32 bytes of entropy) for the user.
    std::string issueToken(const User& user);
    std::optional<User> userForToken(const std::string& token) const;
    void revokeToken(const std::string& token);

private:
    std::vector<User> users_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokenToUserId_;
};

struct Folder {
    std::string id;  // GUID text
    std::string name;
    std::string parentId;  // "" for a top-level folder
};

struct Session {
    std::string id;  // GUID text
    std::string name;
    std::string folderId;
};

// Seed data loaded once at start from the JSON fixture. `raw` keeps the whole
// document so an endpoint group can read members of its own.
struct Fixture {
    std::vector<User> users;
    std::vector<Folder> folders;
    std::vector<Session> sessions;
    QJsonObject raw;
};

// Deliveries of recording sessions, shared between groups: the group that
// creates a session (the recorder SOAP service) adds its delivery here, and the
// upload API accepts uploads only for a delivery it finds here.
struct Delivery {
    std::string id;           // GUID text: the delivery's public id
    std::string sessionId;    // GUID text
    std::string ownerUserId;  // "" when any signed-in user may upload to it
};

class Deliveries {
public:
    void add(Delivery delivery) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string key = lowerCase(delivery.id);
        byId_[key] = std::move(delivery);
    }
    // GUIDs compare without regard to case, as the server's GUID type does.
    std::optional<Delivery> find(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byId_.find(lowerCase(id));
        if (it == byId_.end()) return std::nullopt;
        return it->second;
    }
    // Whether some delivery belongs to the session: the legacy upload receiver
    // takes uploads only for sessions the server made.
    bool hasSession(const std::string& sessionId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = lowerCase(sessionId);
        for (const auto& entry : byId_) {
            if (lowerCase(entry.second.sessionId) == key) return true;
        }
        return false;
    }

private:
    static std::string lowerCase(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    mutable std::mutex mutex_;
    std::map<std::string, Delivery> byId_;
};

// Everything an endpoint group may use. Owned by the server; outlives every
// group.
struct ServiceContext {
    const Fixture& fixture;
    Accounts& accounts;
    ObjectStore& store;
    std::string baseUrl;   // "https://127.0.0.1:<port>", no trailing slash
    std::string stateDir;  // "" unless state is kept on disk
    // Deliveries shared between groups; null when the server runs without one
    // (the upload API then accepts any well-formed delivery id).
    Deliveries* deliveries = nullptr;
    // The server's one clock.
    brv::Clock& clock;
    // Signs the site's launch links and checks them at the OAuth sign-in;
    // null when the server signs none (every OAuth sign-in is refused then).
    LaunchLinks* launchLinks = nullptr;
};

// One endpoint group (upload API, broadcast, SOAP services, folders API, legacy
// upload receiver). Groups keep their own records in memory behind their own
// lock; handlers run on cpp-httplib's worker threads.
class Service {
public:
    virtual ~Service() = default;
    virtual void registerRoutes(Router& router) = 0;
    // State kept across restarts when devserver runs with a state folder.
    virtual QJsonObject saveState() const { return {}; }
    virtual void loadState(const QJsonObject&) {}
};

// Each group's source file defines its factory; main.cpp lists them.
using ServiceFactory = std::function<std::unique_ptr<Service>(ServiceContext&)>;

}  // namespace devserver
