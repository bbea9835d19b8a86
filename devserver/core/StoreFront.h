// A thin front before the object store. Pre-signed URLs point here; each
// request is logged and meets the fault rules of its route ("store.get",
// "store.head", "store.put", "store.post", "store.delete") before it goes on,
// unchanged (method, path, query, headers, body), to the store. Version 2
// signatures do not cover the host, so the store still verifies every one.
//
// Beyond forwarding it refuses what a real S3 bucket refuses and s3rver lets
// through: requests without a signature (the bucket is private), signatures of
// version 4 (s3rver does not check them), part numbers outside 1..10000, and
// a completion of a multipart upload that was completed already: S3 answers it
// with 404 NoSuchUpload, s3rver with a bare 500 that says nothing.
//
// Nor does it pass on what a real store would never see: a request whose
// client has gone before it is forwarded (after a delay= fault, say) is
// dropped, and a part is held whole before it goes on, because s3rver would
// otherwise replace the part with whatever arrived of a broken body.
#pragma once

#include "devserver/core/HttpRouter.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace devserver {

class StoreFront {
public:
    // `upstream` is the store's endpoint ("https://127.0.0.1:PORT"); its
    // certificate is checked against `caPath`.
    StoreFront(std::string upstream, std::string caPath, RequestLog& log, FaultTable& faults, brv::Clock& clock);
    ~StoreFront();

    // s3rver writes an upload straight into the object's file, so a PUT whose
    // body breaks off leaves a short object behind that s3rver then serves as
    // whole. When a client's body breaks off while it streams to the store,
    // the front calls this with the request's path ("/bucket/key") so that
    // the remains can be deleted. Set it before start().
    void setDiscardPartialObject(std::function<void(const std::string& path)> discard) {
        discardPartialObject_ = std::move(discard);
    }

    // Serves TLS with the given certificate on a system-chosen loopback port.
    bool start(const std::string& certificatePath, const std::string& keyPath, size_t maxBodyBytes, std::string* error);
    void stop();

    std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // The forwarding itself: fills `response` from the store's reply. Uploads
    // (PUT, POST) go through forwardStreaming. Neither sends anything to the
    // store once the client has gone; the line then has status 0 and the note
    // "dropped": "client gone".
    void forward(const Request& request, Response& response, Exchange& exchange) const;
    void forwardStreaming(const Request& request, Response& response, Exchange& exchange,
                          const httplib::ContentReader& reader,
                          std::optional<std::pair<std::uint64_t, std::string>>& streamed) const;

private:
    // Refuses what a real bucket refuses; false when `response` holds the refusal.
    bool admit(const Request& request, Response& response, Exchange& exchange) const;
    // Answers nothing and closes the connection of a client that has gone.
    bool dropIfClientGone(const Request& request, Response& response, Exchange& exchange) const;
    // Reads a part's whole body into a temporary file, then relays it; a body
    // that breaks off never reaches the store.
    void relayWholePart(const Request& request, Response& response, Exchange& exchange,
                        const httplib::ContentReader& reader, BodyDigest& digest) const;

    // How an upload's body reaches the store: streamed from the client as it
    // arrives (`reader`, digested into `digest`), or from a file that already
    // holds all `size` bytes of it.
    struct UploadBody {
        const httplib::ContentReader* reader = nullptr;
        BodyDigest* digest = nullptr;
        std::FILE* file = nullptr;
        std::uint64_t size = 0;
    };
    // One request to the store; without `upload` the body is request.body.
    // True when the client's body broke off after the store began to take it.
    bool relay(const Request& request, Response& response, Exchange& exchange, const UploadBody* upload) const;

    std::string upstream_;
    std::string caPath_;
    RequestLog& log_;
    FaultTable& faults_;
    brv::Clock& clock_;
    std::function<void(const std::string& path)> discardPartialObject_;
    // The multipart uploads whose completion the store has taken, by upload
    // id; the store no longer knows them. Handler threads share it.
    mutable std::mutex finishedUploadsMutex_;
    mutable std::set<std::string> finishedUploads_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<HttpRouter> router_;  // its wrapped handlers refer to it
    std::thread thread_;
    int port_ = 0;
};

}  // namespace devserver
