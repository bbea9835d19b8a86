/*
 * Turns one API request into a JSON answer. The path is normalised first, then matched with the
 * method to a handler; handlers for jobs take a store from the environment for each request, and
 * the upload service acts on a job after the store has accepted the change. Store calls report
 * through a result and an error together: no result with a default error means that no such job
 * exists, while any other error is a failure. That difference decides between 404 and 500, and for
 * a PUT between adding and failing.
 */
#include "recorder/Liftwell/Server/BRVLiftwellConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include "Groundwork/BRVLog.h"

using namespace groundwork;

namespace liftwell {

namespace {

std::string compactText(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

// Removes the credentials from a copy, so the caller's object still has them to store.
std::string loggableJobText(const QJsonObject& job) {
    QJsonObject shown = job;
    shown.remove("credentials");
    return compactText(shown);
}

// A value that is neither object nor array gives a response with the wanted status but no body and
// isJSON unset.
BRVJSONResponse BRVJSONResponse::withObject(const QJsonValue& object, long statusCode) {
    BRVJSONResponse response(statusCode);
    QByteArray bytes;
    if (object.isObject())
        bytes = QJsonDocument(object.toObject()).toJson(QJsonDocument::Compact);
    else if (object.isArray())
        bytes = QJsonDocument(object.toArray()).toJson(QJsonDocument::Compact);
    // An empty object or array still serialises to two characters, so empty bytes mean an
    // unsuitable value, not an empty list.
    if (bytes.isEmpty()) {
        BRVLog("Unable to create JSON data for object: %s", "not an object or array");
        return response;
    }
    response.body = bytes.toStdString();
    response.isJSON = true;
    return response;
}

BRVLiftwellConnection::BRVLiftwellConnection(const BRVLiftwellConnectionEnvironment& environment,
                                             std::function<void()> restart)
    : environment_(environment), restart_(std::move(restart)) {}

// Resolves dots on the text alone, without looking at any file system. "/jobs//a/./b/.." becomes
// "/jobs/a", and a ".." at the root is dropped, so "/../jobs" is "/jobs". A trailing slash
// disappears too, which lets the routes be compared as plain text.
std::string BRVLiftwellConnection::standardizedPathForPath(const std::string& path) {
    std::vector<std::string> kept;
    for (const std::string& component : pathComponentsFromPath(path)) {
        if (component == ".") continue;
        if (component == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string standardized;
    for (const std::string& component : kept) standardized += "/" + component;
    return standardized.empty() ? "/" : standardized;
}

std::vector<std::string> BRVLiftwellConnection::pathComponentsFromPath(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound includes the size itself: after a trailing slash, start equals it, and substr
    // there gives an empty text rather than throwing. For "/jobs/7" the passes yield "", "jobs"
    // and "7", and the empty one is left out.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string component =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!component.empty()) components.push_back(component);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components;
}

BRVJSONResponse BRVLiftwellConnection::respond(const BRVAPIRequest& request) {
    const std::string path = standardizedPathForPath(request.target);
    const std::string& method = request.method;
    // Stays as the answer when nothing below matches, so an unknown path such as "/jobs/a/b" gets
    // 405, as does a known path with the wrong method.
    BRVJSONResponse response(405);
    const bool carriesBody = method == "PUT" || method == "POST";
    // Runs ahead of the routing, so it holds for unknown paths too. A PUT or POST must state its
    // length even when it is zero, as for "/restart"; other methods must not bring a body.
    if ((carriesBody && !request.hasContentLength) || (!carriesBody && request.hasBody)) {
        response = BRVJSONResponse(400);
    } else if (path == "/" && method == "GET") {
        response = handleIndexRequest();
    } else if (path == "/restart" && method == "POST") {
        response = handleKillDaemon();
    } else if (path == "/jobs" && method == "GET") {
        response = handleGetJobs();
    } else {
        const std::vector<std::string> components = pathComponentsFromPath(path);
        // Exactly two components, so the id cannot contain a slash. The test on "/jobs" alone was
        // made above.
        if (components.size() == 2 && components[0] == "jobs") {
            const std::string& id = components[1];
            if (method == "PUT")
                response = handlePutJobWithID(id, request);
            else if (method == "GET")
                response = handleGetJobWithID(id);
            else if (method == "DELETE")
                response = handleDeleteJobWithID(id);
        }
    }
    BRVLog("%s %s %li", method.c_str(), path.c_str(), response.statusCode);
    return response;
}

BRVJSONResponse BRVLiftwellConnection::handleIndexRequest() {
    const struct {
        const char* path;
        const char* method;
        const char* description;
    } resources[] = {
        {"/", "GET", "This helpful documentation resource"},
        {"/restart", "POST", "Restart the daemon"},
        {"/jobs", "GET", "Get a list of current jobs"},
        {"/jobs/:id", "PUT", "Add a new job for processing"},
        {"/jobs/:id", "GET", "Get information about a specific job"},
        {"/jobs/:id", "DELETE", "Remove a specific job"},
    };
    // Written by hand: the keys of each resource keep this order.
    BRVJSONResponse response(200);
    response.isJSON = true;
    response.body = "{\"resources\":[";
    for (const auto& resource : resources) {
        // The text ends in "[" before the first entry and in "}" after each one, so a comma goes
        // only between entries. The strings are inserted without escaping: new table texts must
        // not contain quotes or backslashes.
        if (response.body.back() == '}') response.body += ",";
        response.body += std::string("{\"path\":\"") + resource.path + "\",\"method\":\"" + resource.method +
                         "\",\"description\":\"" + resource.description + "\"}";
    }
    response.body += "]}";
    return response;
}

// With no jobs the answer is 200 and an empty array, not 404.
BRVJSONResponse BRVLiftwellConnection::handleGetJobs() {
    brv::Error error;
    const auto jobs = environment_.newJobStore().allJobs(&error);
    if (!jobs) {
        BRVLog("GET /jobs failed to retrieve all jobs: %s", error.message().c_str());
        return BRVJSONResponse(500);
    }
    QJsonArray list;
    for (const BRVManagedUploadJob& job : *jobs) list.append(job.dictionaryRepresentation());
    BRVLog("GET /jobs succeeded");
    return BRVJSONResponse::withObject(list);
}

BRVJSONResponse BRVLiftwellConnection::handleGetJobWithID(const std::string& id) {
    brv::Error error;
    const auto job = environment_.newJobStore().jobWithID(id, &error);
    if (job) {
        BRVLog("GET /jobs/%s succeeded", id.c_str());
        return BRVJSONResponse::withObject(job->dictionaryRepresentation());
    }
    if (error != brv::Error()) {
        BRVLog("GET /jobs/%s failed to fetch job: %s", id.c_str(), error.message().c_str());
        return BRVJSONResponse(500);
    }
    BRVLog("GET /jobs/%s No job found", id.c_str());
    return BRVJSONResponse(404);
}

// Gives nothing for an empty body, for broken JSON and for valid JSON that is not an object, such
// as an array. The caller answers 406 to all three.
std::optional<QJsonObject> BRVLiftwellConnection::postedJobFromRequest(const BRVAPIRequest& request) {
    if (request.body.empty()) return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The body may hold credentials: it is not logged.
        BRVLog("Failed to parse job from request %s %s error %s", request.target.c_str(), "(body not shown)",
               parseError.errorString().toStdString().c_str());
        return std::nullopt;
    }
    if (!document.isObject()) return std::nullopt;
    return document.object();
}

// Acts on the state the job now holds, not on whether it changed: an update that alters only the
// session of a running job asks for its upload again. False comes only from a start or restart
// that the service refused.
bool BRVLiftwellConnection::handleStateChangeInJob(const BRVManagedUploadJob& job, brv::Error* error) {
    BRVUploadJobService& service = environment_.uploadJobService();
    const std::string id = job.jobID().value_or("");
    switch (job.state()) {
    case kJobStateRunning: return service.uploadJobWithID(id, error);
    case kJobStateRestart: return service.restartUploadForJobWithJobID(id, error);
    // Pausing cancels the upload and leaves the job in the store, so a later PUT with the running
    // state can take it up again.
    case kJobStatePaused: service.cancelJobWithJobID(id); return true;
    default: return true;
    }
}

// Updates the job if the id is known and adds it otherwise, answering 200 or 201. A refusal by
// validation is the client's fault and gives 406; other failures give 500.
BRVJSONResponse BRVLiftwellConnection::handlePutJobWithID(const std::string& id, const BRVAPIRequest& request) {
    const std::optional<QJsonObject> posted = postedJobFromRequest(request);
    if (!posted) {
        BRVLog("PUT /jobs/%s failed, no valid body was posted", id.c_str());
        return BRVJSONResponse(406);
    }
    // Made once here so that each log line below shows the body without its credentials.
    const std::string shown = loggableJobText(*posted);
    BRVUploadJobStore store = environment_.newJobStore();
    brv::Error error;
    std::optional<BRVManagedUploadJob> job = store.jobWithID(id, &error);
    if (job) {
        // The update is applied in memory and then saved; saving is skipped when applying fails.
        // Both leave their reason in the same error.
        if (!store.applyUpdate(*job, *posted, &error) || !store.saveJob(*job, &error)) {
            if (isValidationError(error)) {
                BRVLog("PUT /jobs/%s (%s) request failed model validation: %s", id.c_str(), shown.c_str(),
                       error.message().c_str());
                return BRVJSONResponse(406);
            }
            BRVLog("PUT /jobs/%s (%s) failed to save updated job: %s", id.c_str(), shown.c_str(),
                   error.message().c_str());
            return BRVJSONResponse(500);
        }
        // Comes after the save because the service is given only the id, not the changed job. If
        // it fails, the client gets 500 but the saved update stays in place.
        if (!handleStateChangeInJob(*job, &error)) {
            BRVLog("PUT /jobs/%s (%s) failed to restart upload: %s", id.c_str(), shown.c_str(),
                   error.message().c_str());
            return BRVJSONResponse(500);
        }
        BRVLog("PUT /jobs/%s (%s) succeeded", id.c_str(), shown.c_str());
        return BRVJSONResponse::withObject(job->dictionaryRepresentation(), 200);
    }
    if (error != brv::Error()) {
        BRVLog("PUT /jobs/%s (%s) failed to fetch job: %s", id.c_str(), shown.c_str(), error.message().c_str());
        return BRVJSONResponse(500);
    }
    std::optional<BRVManagedUploadJob> added = store.addJob(*posted, &error);
    if (!added) {
        if (isValidationError(error)) {
            BRVLog("PUT /jobs/%s (%s) request failed model validation: %s", id.c_str(), shown.c_str(),
                   error.message().c_str());
            return BRVJSONResponse(406);
        }
        BRVLog("PUT /jobs/%s (%s) failed to add new job, reason: %s", id.c_str(), shown.c_str(),
               error.message().c_str());
        return BRVJSONResponse(500);
    }
    // As with an update, a failed start does not take the new job out of the store: a second PUT
    // then finds it and takes the update path.
    if (!handleStateChangeInJob(*added, &error)) {
        BRVLog("PUT /jobs/%s (%s) failed to restart upload: %s", id.c_str(), shown.c_str(), error.message().c_str());
        return BRVJSONResponse(500);
    }
    BRVLog("PUT /jobs/%s (%s) successfully added new job", id.c_str(), shown.c_str());
    return BRVJSONResponse::withObject(added->dictionaryRepresentation(), 201);
}

BRVJSONResponse BRVLiftwellConnection::handleDeleteJobWithID(const std::string& id) {
    brv::Error error;
    // The store goes first and the upload is cancelled only when the job is really gone. After a
    // failed delete the upload runs on and the job can still be queried.
    if (environment_.newJobStore().deleteJobWithID(id, &error)) {
        environment_.uploadJobService().cancelJobWithJobID(id);
        BRVLog("DELETE /jobs/%s succeeded", id.c_str());
        return BRVJSONResponse(200);
    }
    if (error != brv::Error()) {
        BRVLog("DELETE /jobs/%s failed to find job to delete: %s", id.c_str(), error.message().c_str());
        return BRVJSONResponse(500);
    }
    BRVLog("DELETE /jobs/%s does not exist", id.c_str());
    return BRVJSONResponse(404);
}

BRVJSONResponse BRVLiftwellConnection::handleKillDaemon() {
    // Calling an empty std::function would throw, so the reply is 200 even when no restart action
    // was given. The action must return promptly, as the answer is sent only after this handler
    // ends.
    if (restart_) restart_();
    BRVLog("Restarting daemon");
    return BRVJSONResponse(200);
}

}  // namespace liftwell
