/*
 * Turns folder queries into calls on a BRVRemoteMethodCaller and the JSON replies into BRVFolder
 * values. The two list queries build parallel lists of names and values and share getPage, which
 * takes the folders from the body and the paging flag from a response header; the lookup by name
 * reads its own reply. The reply handlers capture just the callbacks, not this object. The client
 * owns its caller, so destroying the client destroys the caller too.
 */
#include "recorder/Services/REST/BRVRESTAPIClient.h"

#include <QJsonArray>

#include "base/Url.h"
#include "recorder/Services/REST/BRVRESTMethodCaller.h"

namespace brivaro {

std::unique_ptr<BRVRESTMethodCaller> BRVRESTAPIClient::asyncRESTAPICaller(
    const std::string& server, std::shared_ptr<brv::http::CookieJar> cookieJar, brv::Clock& clock) {
    auto caller = std::make_unique<BRVRESTMethodCaller>(std::string("Brivaro/Api"));
    caller->setServicePath("");
    BRVRESTClient client;
    client.baseUrl = "https://" + server;
    client.defaultHeaders = BRVRESTMethodCaller::defaultHeaders();
    client.cookieJar = std::move(cookieJar);
    // The clock is borrowed, not owned, so it must outlive the caller; the cookie jar is shared.
    // Both must be set, because callRemoteMethod asserts them.
    client.clock = &clock;
    caller->setClient(std::move(client));
    return caller;
}

std::unique_ptr<BRVRESTAPIClient> BRVRESTAPIClient::foldersAPIWithCaller(
    std::unique_ptr<BRVRemoteMethodCaller> caller) {
    return std::make_unique<BRVRESTAPIClient>(std::move(caller));
}

BRVRESTAPIClient::BRVRESTAPIClient(std::unique_ptr<BRVRemoteMethodCaller> caller) : caller_(std::move(caller)) {}

// Gives the query text for a sort type as a string literal that nobody frees. None, and a value
// outside the enum, give nullptr, which getFoldersWithParentID takes as "send no parameter".
const char* BRVRESTAPIClient::sortTypeName(BRVFolderSortType type) {
    switch (type) {
    case BRVFolderSortType::Name: return "Name";
    case BRVFolderSortType::Depth: return "Depth";
    case BRVFolderSortType::RecentlyUsed: return "RecentlyUsed";
    case BRVFolderSortType::None: break;
    }
    return nullptr;
}

void BRVRESTAPIClient::getFolderWithName(const std::string& name, FolderSuccess success, Failure failure) {
    // The name is one path segment, whatever it holds.
    caller_->callRemoteMethod(
        "folders/" + brv::percentEncode(name, brv::UrlCharacters::Unreserved), {}, {},
        [success, failure](const QJsonObject& result, const brv::http::Response&) {
            // The method caller puts the parsed body under "response" whatever its JSON type, so
            // object, null and anything else must be told apart here.
            const QJsonValue body = result["response"];
            if (body.isObject()) {
                if (success) success(BRVFolder::folderWithServerResultDict(body.toObject()));
            } else if (body.isNull()) {
                if (success) success(std::nullopt);
            } else if (failure) {
                // Text, a number or an array is valid JSON and passes parseReply, so it is turned
                // down here with the same code as an unparsable body, but without the status
                // detail.
                failure(brv::Error(BRVRESTMethodCaller::kErrorDomain, BRVRESTMethodCaller::kErrorMalformedJSON,
                                   std::string("The folder reply is neither a folder nor null"), std::nullopt));
            }
        },
        [failure](const brv::Error& error, const brv::http::Response*) {
            if (failure) failure(error);
        });
}

void BRVRESTAPIClient::getPage(const std::vector<std::string>& names, const std::vector<std::string>& values,
                               PageSuccess success, Failure failure) {
    caller_->callRemoteMethod(
        "folders", names, values,
        [success](const QJsonObject& result, const brv::http::Response& response) {
            // A missing header reads as "" and so means no more pages. Lowercasing lets "True" and
            // "true" both count.
            std::string more = response.headers.value("Has-More-Pages").value_or("");
            for (auto& c : more) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::vector<BRVFolder> folders;
            const QJsonValue body = result["response"];
            // A body that is not an array leaves the page empty. An element that is not an object
            // still adds a folder, built from an empty JSON object, so the count matches the
            // array's.
            if (body.isArray())
                for (const auto& element : body.toArray())
                    folders.push_back(BRVFolder::folderWithServerResultDict(element.toObject()));
            if (success) success(folders, more == "true");
        },
        [failure](const brv::Error& error, const brv::http::Response*) {
            if (failure) failure(error);
        });
}

void BRVRESTAPIClient::getFoldersWithParentID(const std::optional<std::string>& parentId,
                                              std::optional<std::int64_t> page, std::optional<std::int64_t> pageSize,
                                              BRVFolderSortType primarySortType, BRVFolderSortType secondarySortType,
                                              std::optional<bool> sortDescending, std::optional<bool> includeMyFolder,
                                              PageSuccess success, Failure failure) {
    std::vector<std::string> names{"FolderSet", "ComputeHasMorePages"};
    std::vector<std::string> values{"AllSessionCreationFolders", "true"};
    // Adds a name and its value together, because pathForMethod pairs the two lists by position. A
    // parent "x", page 2 and a primary sort by Name, with the rest unset, give FolderSet,
    // ComputeHasMorePages, ParentId=x, Page=2 and Sort=Name, in that order.
    auto add = [&](const char* name, std::string value) {
        names.emplace_back(name);
        values.push_back(std::move(value));
    };
    if (parentId) add("ParentId", *parentId);
    if (page) add("Page", std::to_string(*page));
    if (pageSize) add("PageSize", std::to_string(*pageSize));
    if (const char* sort = sortTypeName(primarySortType)) add("Sort", sort);
    if (const char* sort = sortTypeName(secondarySortType)) add("SecondarySort", sort);
    if (sortDescending) add("SortDescending", *sortDescending ? "true" : "false");
    if (includeMyFolder) add("IncludeMyFolder", *includeMyFolder ? "true" : "false");
    getPage(names, values, std::move(success), std::move(failure));
}

void BRVRESTAPIClient::getFolderSearchResultsForTerm(const std::optional<std::string>& term,
                                                     std::optional<std::int64_t> page, PageSuccess success,
                                                     Failure failure) {
    std::vector<std::string> names{"FolderSet", "ComputeHasMorePages"};
    std::vector<std::string> values{"AllSessionCreationFolders", "true"};
    // No term leaves SearchTerm out, while an empty term is sent as an empty value.
    if (term) {
        names.emplace_back("SearchTerm");
        values.push_back(*term);
    }
    if (page) {
        names.emplace_back("Page");
        values.push_back(std::to_string(*page));
    }
    getPage(names, values, std::move(success), std::move(failure));
}

}  // namespace brivaro
