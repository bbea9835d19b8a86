#pragma once

// The routes of the daemon's local HTTP/JSON API, apart from the HTTP server
// that carries them: a request in, a status and a body out. Every request
// reaches the job store and the upload job service through the process's
// one connection environment.

#include <QJsonObject>

#include <functional>
#include <optional>
#include <string>

#include "recorder/Liftwell/Server/BRVRemoteUploadJobService.h"
#include "recorder/Liftwell/Server/BRVUploadJobStore.h"

namespace liftwell {

class BRVLiftwellConnectionEnvironment {
public:
    BRVLiftwellConnectionEnvironment(BRVJobDatabase& database, BRVUploadJobService& uploadJobService)
        : database_(database), uploadJobService_(uploadJobService) {}
    BRVUploadJobStore newJobStore() const { return BRVUploadJobStore(database_); }
    BRVUploadJobService& uploadJobService() const { return uploadJobService_; }

private:
    BRVJobDatabase& database_;
    BRVUploadJobService& uploadJobService_;
};

struct BRVAPIRequest {
    std::string method;
    std::string target;  // as received, query included
    bool hasContentLength = false;
    bool hasBody = false;  // a body was announced (length above 0, or chunked)
    std::string body;
};

struct BRVJSONResponse {
    long statusCode = 200;
    std::string body;  // compact JSON, or empty
    bool isJSON = false;

    BRVJSONResponse() = default;
    explicit BRVJSONResponse(long status) : statusCode(status) {}
    // Serializes the object (compactly); an empty body with the same status
    // when there is none.
    static BRVJSONResponse withObject(const QJsonValue& object, long statusCode = 200);
};

class BRVLiftwellConnection {
public:
    // `restart` is asked to end the process a second after the reply.
    BRVLiftwellConnection(const BRVLiftwellConnectionEnvironment& environment, std::function<void()> restart);

    BRVJSONResponse respond(const BRVAPIRequest& request);

    // "." and empty components dropped, ".." resolved, no trailing "/";
    // empty becomes "/".
    static std::string standardizedPathForPath(const std::string& path);
    static std::vector<std::string> pathComponentsFromPath(const std::string& path);

private:
    BRVJSONResponse handleIndexRequest();
    BRVJSONResponse handleGetJobs();
    BRVJSONResponse handleGetJobWithID(const std::string& id);
    BRVJSONResponse handlePutJobWithID(const std::string& id, const BRVAPIRequest& request);
    BRVJSONResponse handleDeleteJobWithID(const std::string& id);
    BRVJSONResponse handleKillDaemon();
    bool handleStateChangeInJob(const BRVManagedUploadJob& job, brv::Error* error);
    std::optional<QJsonObject> postedJobFromRequest(const BRVAPIRequest& request);

    const BRVLiftwellConnectionEnvironment& environment_;
    std::function<void()> restart_;
};

// The posted job as log lines may show it: without its credentials.
std::string loggableJobText(const QJsonObject& job);

}  // namespace liftwell
