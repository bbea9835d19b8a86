// The endpoint groups devserver serves. Each group's folder defines its factory.
#pragma once

#include "devserver/Service.h"

namespace devserver {

std::unique_ptr<Service> makeUploadApiService(ServiceContext& context);     // upload/
std::unique_ptr<Service> makeBroadcastService(ServiceContext& context);     // broadcast/
std::unique_ptr<Service> makeFoldersApiService(ServiceContext& context);    // folders/
std::unique_ptr<Service> makeAuthSoapService(ServiceContext& context);      // soap/
std::unique_ptr<Service> makeRecorderSoapService(ServiceContext& context);  // soap/
std::unique_ptr<Service> makeLegacyUploadService(ServiceContext& context);  // legacy/
std::unique_ptr<Service> makeSitePagesService(ServiceContext& context);     // site/

inline std::vector<ServiceFactory> allServiceFactories() {
    return {makeUploadApiService,    makeBroadcastService,    makeFoldersApiService, makeAuthSoapService,
            makeRecorderSoapService, makeLegacyUploadService, makeSitePagesService};
}

}  // namespace devserver
