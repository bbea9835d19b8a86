// The REST folders API under "/Brivaro/Api": the folders into which the
// signed-in user may create sessions, page by page, searched, or one by name.
// The caller is signed in through the site's ".ASPXAUTH" cookie.
#pragma once

#include "devserver/Service.h"

#include <string>
#include <vector>

namespace devserver {

class FoldersApiService : public Service {
public:
    // A fixture folder with the members this API adds (read from the fixture's
    // raw "folders" objects, all optional).
    struct ApiFolder {
        Folder folder;
        std::string ownerUserId;  // set on a user's own folder ("My Folder"); only that user sees it
        // Users who see this folder and everything inside it, also inside another user's own folder.
        std::vector<std::string> sharedWithUserIds;
        std::string lastUsed;  // ISO 8601 UTC time of the last recording, "" for never
        bool isDropbox = false;
        bool isEditable = true;
        bool isEnumerable = true;
        bool userCanCreateFolders = true;
        bool userCanCreateSessions = true;
        int depth = 0;  // 0 for a top-level folder
    };

    explicit FoldersApiService(ServiceContext& context);

    void registerRoutes(Router& router) override;

private:
    void listFolders(const Request& request, Response& response, Exchange& exchange);
    void folderByName(const Request& request, Response& response, Exchange& exchange);

    std::optional<User> signedInUser(const Request& request, Response& response, Exchange& exchange) const;
    bool visibleTo(const ApiFolder& folder, const User& user) const;
    const ApiFolder* find(const std::string& id) const;
    bool isDescendant(const ApiFolder& folder, const std::string& ancestorId) const;
    bool listable(const ApiFolder& folder, const User& user) const;
    QJsonObject toJson(const ApiFolder& folder, const User& user) const;

    ServiceContext& context_;
    // Built once from the fixture and never changed, so handlers on several
    // threads read it without a lock.
    std::vector<ApiFolder> folders_;
};

}  // namespace devserver
