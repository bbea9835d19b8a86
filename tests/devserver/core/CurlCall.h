// One HTTP exchange through libcurl's easy API, as a client of devserver would
// make it: TLS verified against devserver's CA, nothing added that the test
// did not ask for.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace devserver::test {

struct CurlReply {
    int curlCode = 0;  // CURLcode; 0 when a reply came back whole
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
};

CurlReply curlCall(const std::string& method, const std::string& url, const std::string& caPath,
                   const std::string& body = "", const std::vector<std::string>& headers = {});

}  // namespace devserver::test
