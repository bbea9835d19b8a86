#pragma once

#include <memory>
#include <optional>
#include <string>

#include "recorder/Services/REST/BRVFoldersAPIClient.h"
#include "recorder/Services/REST/BRVRemoteMethodCaller.h"

namespace brivaro {

class BRVRESTMethodCaller;

// The site's REST API ("Brivaro/Api"); the folder calls.
class BRVRESTAPIClient : public BRVFoldersAPIClient {
public:
    // A caller for the API of `server`, bound to "https://<server>", with the
    // default header fields, sending from and keeping into `cookieJar` with
    // its time-outs on `clock`; no callback queue (callbacks on the main queue).
    static std::unique_ptr<BRVRESTMethodCaller> asyncRESTAPICaller(const std::string& server,
                                                                   std::shared_ptr<brv::http::CookieJar> cookieJar,
                                                                   brv::Clock& clock);
    static std::unique_ptr<BRVRESTAPIClient> foldersAPIWithCaller(std::unique_ptr<BRVRemoteMethodCaller> caller);

    explicit BRVRESTAPIClient(std::unique_ptr<BRVRemoteMethodCaller> caller);

    BRVRemoteMethodCaller& remoteMethodCaller() { return *caller_; }

    void getFolderWithName(const std::string& name, FolderSuccess success, Failure failure) override;
    void getFoldersWithParentID(const std::optional<std::string>& parentId, std::optional<std::int64_t> page,
                                std::optional<std::int64_t> pageSize, BRVFolderSortType primarySortType,
                                BRVFolderSortType secondarySortType, std::optional<bool> sortDescending,
                                std::optional<bool> includeMyFolder, PageSuccess success, Failure failure) override;
    void getFolderSearchResultsForTerm(const std::optional<std::string>& term, std::optional<std::int64_t> page,
                                       PageSuccess success, Failure failure) override;

    static const char* sortTypeName(BRVFolderSortType type);

private:
    void getPage(const std::vector<std::string>& names, const std::vector<std::string>& values, PageSuccess success,
                 Failure failure);

    std::unique_ptr<BRVRemoteMethodCaller> caller_;
};

}  // namespace brivaro
