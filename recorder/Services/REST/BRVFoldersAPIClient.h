/*
 * Declares an asynchronous interface to the folder queries: a call returns nothing and reports
 * through its success or failure callback. Folder lists arrive one page at a time, with a flag
 * telling whether more pages follow.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Services/REST/BRVFolder.h"

namespace brivaro {

// None means no sort order: BRVRESTAPIClient then leaves the sort parameter out of the query.
enum class BRVFolderSortType : unsigned { None = 0, Name = 1, Depth = 2, RecentlyUsed = 3 };

// The folder calls of the REST API.
class BRVFoldersAPIClient {
public:
    using FolderSuccess = std::function<void(const std::optional<BRVFolder>& folder)>;
    using PageSuccess = std::function<void(const std::vector<BRVFolder>& folders, bool hasMorePages)>;
    using Failure = std::function<void(const brv::Error& error)>;

    virtual ~BRVFoldersAPIClient() = default;

    // A JSON null reply gives nothing (no folder), not a failure.
    virtual void getFolderWithName(const std::string& name, FolderSuccess success, Failure failure) = 0;
    // BRVRESTAPIClient sends just the optionals that hold a value, so an empty sortDescending is
    // omitted while a false one goes out as "false".
    virtual void getFoldersWithParentID(const std::optional<std::string>& parentId, std::optional<std::int64_t> page,
                                        std::optional<std::int64_t> pageSize, BRVFolderSortType primarySortType,
                                        BRVFolderSortType secondarySortType, std::optional<bool> sortDescending,
                                        std::optional<bool> includeMyFolder, PageSuccess success, Failure failure) = 0;
    virtual void getFolderSearchResultsForTerm(const std::optional<std::string>& term, std::optional<std::int64_t> page,
                                               PageSuccess success, Failure failure) = 0;
};

}  // namespace brivaro
