// standin-browser --ca <pem> --user <name> --password-file <file> --out <file> <url>
//
// Does what a person with a browser does on the site's pages: opens the
// address, follows redirects, fills the sign-in form with the user and the
// password when it meets one, and stops at the first "brivaro:" address,
// which it writes to the --out file (the desktop would hand it to the
// recorder). Exit status 0 with a link, 2 when the site kept the form (a
// refused password), 1 for anything else. It never prints the password.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/devserver/core/CurlCall.h"

namespace {

using devserver::test::curlCall;
using devserver::test::CurlReply;

constexpr int kMaxSteps = 20;

std::string formEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string htmlUnescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string(entity).size(), plain);
    }
    return text;
}

// The value of the attribute `name` in the first tag that holds `marker`.
std::string attributeNear(const std::string& html, const std::string& marker, const std::string& name) {
    const std::size_t at = html.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t tagStart = html.rfind('<', at);
    const std::size_t tagEnd = html.find('>', at);
    const std::string tag = html.substr(tagStart, tagEnd - tagStart);
    const std::string key = name + "=\"";
    const std::size_t value = tag.find(key);
    if (value == std::string::npos) return {};
    const std::size_t end = tag.find('"', value + key.size());
    return htmlUnescape(tag.substr(value + key.size(), end - value - key.size()));
}

std::string origin(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme + 3);
    return url.substr(0, path);
}

std::string resolve(const std::string& base, const std::string& reference) {
    if (reference.find("://") != std::string::npos || reference.rfind("brivaro:", 0) == 0) return reference;
    if (!reference.empty() && reference[0] == '/') return origin(base) + reference;
    return base.substr(0, base.rfind('/') + 1) + reference;
}

struct Browser {
    std::string ca;
    std::string user;
    std::string password;
    std::string cookie;

    CurlReply call(const std::string& method, const std::string& url, const std::string& body = "") {
        std::vector<std::string> headers;
        if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
        if (!body.empty()) headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
        CurlReply reply = curlCall(method, url, ca, body, headers);
        const auto setCookie = reply.headers.find("set-cookie");
        if (setCookie != reply.headers.end()) cookie = setCookie->second.substr(0, setCookie->second.find(';'));
        return reply;
    }

    // 0 with the link in `link`, 2 for a refused password, 1 otherwise.
    int run(std::string url, std::string& link) {
        bool formSent = false;
        std::string method = "GET";
        std::string body;
        for (int step = 0; step < kMaxSteps; ++step) {
            const CurlReply reply = call(method, url, body);
            method = "GET";
            body.clear();
            if (reply.curlCode != 0) return 1;
            const auto location = reply.headers.find("location");
            if (reply.status / 100 == 3 && location != reply.headers.end()) {
                const std::string next = resolve(url, location->second);
                if (next.rfind("brivaro:", 0) == 0) {
                    link = next;
                    return 0;
                }
                url = next;
                continue;
            }
            if (reply.status != 200 || reply.body.find("name=\"password\"") == std::string::npos) return 1;
            if (formSent) return 2;
            const std::string action = attributeNear(reply.body, "<form", "action");
            const std::string returnUrl = attributeNear(reply.body, "name=\"ReturnUrl\"", "value");
            body = "username=" + formEncode(user) + "&password=" + formEncode(password) +
                   "&ReturnUrl=" + formEncode(returnUrl);
            method = "POST";
            url = resolve(url, action);
            formSent = true;
        }
        return 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    std::string url;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            options[arg] = argv[++i];
        } else {
            url = arg;
        }
    }
    std::ifstream passwordFile(options["--password-file"]);
    std::string password;
    std::getline(passwordFile, password);
    Browser browser{options["--ca"], options["--user"], password, {}};
    std::string link;
    const int status = url.empty() ? 1 : browser.run(url, link);
    std::ofstream out(options["--out"] + ".part");
    out << link;
    out.close();
    // Whole or not at all: the test waits for the file.
    std::rename((options["--out"] + ".part").c_str(), options["--out"].c_str());
    return status;
}
