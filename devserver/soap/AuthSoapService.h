// The auth SOAP service "/Brivaro/PublicAPI/4.2/Auth.svc": GetAuthenticatedUrl
// turns a page of this site into an address that opens it in the signed-in
// user's name.
#pragma once

#include "devserver/Service.h"

namespace devserver::soap {

class AuthSoapService : public Service {
public:
    static constexpr const char* kPath = "/Brivaro/PublicAPI/4.2/Auth.svc";

    explicit AuthSoapService(ServiceContext& context) : context_(context) {}

    void registerRoutes(Router& router) override;
    void handle(const Request& request, Response& response, Exchange& exchange);

private:
    ServiceContext& context_;
};

}  // namespace devserver::soap
