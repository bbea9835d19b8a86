/*
 * Serves the browser side of signing in: a form, a cookie, a session list and a redirect that
 * hands a launch link to the recorder. A request without a valid cookie is sent to the sign-in
 * page with its own address as ReturnUrl; the form carries that address in a hidden field, and a
 * successful post sets the cookie and returns the browser there. The cookie token, resolved
 * through the shared accounts, is the only sign-in state these handlers consult. The configured
 * answer changes just the GET of the sign-in page, not the handling of a posted form.
 */
#include "devserver/site/SitePagesService.h"

#include <QJsonObject>

#include "Groundwork/BRVCrypto.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVStringAdditions.h"
#include "devserver/Services.h"
#include "devserver/core/LaunchLinks.h"

namespace devserver::site {
namespace {

// Written by signIn() and read back by signedInUser(); the two must agree on it.
constexpr const char* kAuthCookie = ".ASPXAUTH";

// Both kinds of quote are replaced as well, so the result can stand inside an attribute value, as
// signInForm() needs for ReturnUrl.
std::string htmlEscape(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped.push_back(c);
        }
    }
    return escaped;
}

// Gives -1 for anything but a hex digit, which formDecode() and isGuidText() use as their validity
// test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One value of an application/x-www-form-urlencoded body.
std::string formDecode(const std::string& text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands, so "100%" survives
        // unchanged. "%2F" becomes 2 * 16 + 15 = 47, a slash.
        if (text[i] == '+') {
            decoded.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// Splits before decoding, so an encoded "&" or "=" inside a value cannot be taken for a separator.
// A piece without "=" is dropped, and of duplicate names the first one wins, since emplace()
// leaves an existing entry alone.
std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < body.size()) {
        // Without a further "&", find() gives npos and the minimum turns it into the body's end;
        // start then passes the end and the loop stops.
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string piece = body.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (equals != std::string::npos)
            fields.emplace(formDecode(piece.substr(0, equals)), formDecode(piece.substr(equals + 1)));
        start = end + 1;
    }
    return fields;
}

// Searches every Cookie header in turn and returns the first match. A missing cookie and one with
// an empty value both give an empty string.
std::string cookieOf(const Request& request, const std::string& name) {
    for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        std::size_t start = 0;
        while (start < header.size()) {
            while (start < header.size() && header[start] == ' ') ++start;
            const std::size_t end = std::min(header.find(';', start), header.size());
            const std::string piece = header.substr(start, end - start);
            // Comparing with the "=" included keeps a cookie whose name merely begins with this
            // one from matching.
            if (piece.compare(0, name.size() + 1, name + "=") == 0) return piece.substr(name.size() + 1);
            start = end + 1;
        }
    }
    return {};
}

// Escapes the title but inserts the body as markup, so callers must escape any request text they
// put into it.
void sendPage(Response& response, int status, const std::string& title, const std::string& body) {
    response.status = status;
    response.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                             "</title></head><body>" + body + "</body></html>\n",
                         "text/html; charset=utf-8");
}

void redirect(Response& response, int status, const std::string& location) {
    response.status = status;
    response.set_header("Location", location);
}

// The return address travels through the form because the post goes to the bare login path,
// without the query of the page that showed it.
std::string signInForm(const std::string& returnUrl, const std::string& message) {
    std::string body = "<h1>Sign in to Brivaro</h1>";
    if (!message.empty()) body += "<p class=\"error\">" + htmlEscape(message) + "</p>";
    body += std::string("<form method=\"post\" action=\"") + SitePagesService::kLoginPath + "\">" +
            "<input type=\"hidden\" name=\"ReturnUrl\" value=\"" + htmlEscape(returnUrl) + "\">" +
            "<label>User name <input name=\"username\" autocomplete=\"username\"></label>" +
            "<label>Password <input type=\"password\" name=\"password\" autocomplete=\"current-password\"></label>" +
            "<button type=\"submit\">Sign In</button></form>";
    return body;
}

// True when `url` is an https address on the host (and port) the request
// came to: the sign-in page sends nobody anywhere else.
bool onOwnHost(const std::string& url, const Request& request) {
    // The closing slash ends the host and port: with Host "site:8443", an address on "site:84430"
    // shares the text before it but fails at the slash.
    const std::string own = "https://" + request.get_header_value("Host") + "/";
    // Without a Host header there is no own site to compare with, so every address is turned down.
    return !request.get_header_value("Host").empty() && url.compare(0, own.size(), own) == 0;
}

// Accepts the 8-4-4-4-12 form without braces, in either letter case; the dashes therefore sit at
// offsets 8, 13, 18 and 23.
bool isGuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
    }
    return true;
}

}  // namespace

// Matches the whole text exactly; the caller decides what an unknown word means.
std::optional<SignInPageAnswer> signInPageAnswerFromText(const std::string& text) {
    if (text == "200") return SignInPageAnswer::Page;
    if (text == "https-redirect") return SignInPageAnswer::RedirectToHttps;
    if (text == "301") return SignInPageAnswer::MovedPermanently;
    if (text == "307") return SignInPageAnswer::TemporaryRedirect;
    if (text == "404") return SignInPageAnswer::NotFound;
    if (text == "302-brivaro") return SignInPageAnswer::RedirectToLaunch;
    return std::nullopt;
}

SitePagesService::SitePagesService(ServiceContext& context) : context_(context) {
    // A missing entry, or one that is not a JSON string, reads as "200". Only an unknown string
    // reaches the log line, and answer_ then keeps its initial Page.
    const std::string answer = context.fixture.raw["site"].toObject()["signInPageAnswer"].toString("200").toStdString();
    if (const auto parsed = signInPageAnswerFromText(answer)) {
        answer_ = *parsed;
    } else {
        groundwork::BRVLog("devserver site: unknown signInPageAnswer \"%s\"; the sign-in page answers 200",
                           answer.c_str());
    }
}

void SitePagesService::registerRoutes(Router& router) {
    using namespace std::placeholders;
    // Paths are regular expressions, hence the escaped dots. The handlers capture this service by
    // pointer, so it must outlive the router's use of them.
    router.get("/Brivaro/Pages/Auth/Login\\.aspx", "site.signInPage",
               std::bind(&SitePagesService::showSignInPage, this, _1, _2, _3));
    router.post("/Brivaro/Pages/Auth/Login\\.aspx", "site.signIn",
                std::bind(&SitePagesService::signIn, this, _1, _2, _3));
    router.get("/Brivaro/Pages/Recorder/LaunchRecorder\\.aspx", "site.launchRecorder",
               std::bind(&SitePagesService::launchRecorder, this, _1, _2, _3));
    router.get("/Brivaro/Pages/Sessions/List\\.aspx", "site.sessionList",
               [this](const Request& request, Response& response, Exchange&) {
                   if (!signedInUser(request)) {
                       redirect(
                           response, 302,
                           std::string(kLoginPath) + "?ReturnUrl=" +
                               groundwork::urlEncode("https://" + request.get_header_value("Host") + kSessionListPath));
                       return;
                   }
                   sendPage(response, 200, "Sessions", "<h1>Sessions</h1>");
               });
}

// An empty token counts as not signed in without asking the accounts.
std::optional<User> SitePagesService::signedInUser(const Request& request) const {
    const std::string token = cookieOf(request, kAuthCookie);
    return token.empty() ? std::nullopt : context_.accounts.userForToken(token);
}

void SitePagesService::showSignInPage(const Request& request, Response& response, Exchange& exchange) {
    const std::string launchLink = "brivaro://" + request.get_header_value("Host") + "/recorderlaunch";
    // Read once per request; the atomic lets setSignInPageAnswer() change the answer while
    // requests are being served.
    switch (answer_.load()) {
    case SignInPageAnswer::RedirectToHttps:
        // The marker added to the redirect stops a loop: the follow-up request carries it, leaves
        // the switch and gets the form.
        if (!request.has_param("redirected")) {
            exchange.note("answer", "https-redirect");
            // The same server under its other name, as a site that moved
            // its sign-in elsewhere.
            const std::string port = context_.baseUrl.substr(context_.baseUrl.rfind(':') + 1);
            // The port is whatever follows the last colon of the base URL, "8443" for one ending
            // in ":8443", so the base URL must end with its port.
            std::string location = "https://localhost:" + port + kLoginPath + "?redirected=1";
            if (request.has_param("ReturnUrl"))
                location += "&ReturnUrl=" + groundwork::urlEncode(request.get_param_value("ReturnUrl"));
            return redirect(response, 302, location);
        }
        break;
    case SignInPageAnswer::MovedPermanently: return redirect(response, 301, launchLink);
    case SignInPageAnswer::TemporaryRedirect: return redirect(response, 307, launchLink);
    case SignInPageAnswer::NotFound: return sendPage(response, 404, "Not found", "<h1>Not found</h1>");
    case SignInPageAnswer::RedirectToLaunch: return redirect(response, 302, launchLink);
    case SignInPageAnswer::Page: break;
    }
    sendPage(response, 200, "Sign in", signInForm(request.get_param_value("ReturnUrl"), ""));
}

void SitePagesService::signIn(const Request& request, Response& response, Exchange& exchange) {
    const auto fields = formFields(request.body);
    auto field = [&fields](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    const std::string returnUrl = field("ReturnUrl");
    // Checked before the password, so a foreign return address is refused even with good
    // credentials and no token is issued. An empty one is allowed and leads to the session list.
    if (!returnUrl.empty() && !onOwnHost(returnUrl, request)) {
        exchange.note("refused", "ReturnUrl leaves this site");
        return sendPage(response, 400, "Sign in", "<p>The return address leaves this site.</p>");
    }
    exchange.note("user", field("username"));
    const auto user = context_.accounts.checkPassword(field("username"), field("password"));
    if (!user) {
        exchange.note("refused", "bad user name or password");
        // A failed sign-in shows the form again with status 200 and the same return address, so
        // the next attempt still ends where the browser was heading.
        return sendPage(response, 200, "Sign in", signInForm(returnUrl, "Invalid user name or password"));
    }
    // "secure" makes browsers send the cookie over https only, and HttpOnly hides it from page
    // scripts. With path=/ it reaches the launch and session pages too.
    response.set_header("Set-Cookie", std::string(kAuthCookie) + "=" + context_.accounts.issueToken(*user) +
                                          "; path=/; secure; HttpOnly");
    redirect(response, 302,
             returnUrl.empty() ? "https://" + request.get_header_value("Host") + kSessionListPath : returnUrl);
}

void SitePagesService::launchRecorder(const Request& request, Response& response, Exchange& exchange) {
    const std::string site = request.get_header_value("Host");
    const auto user = signedInUser(request);
    if (!user) {
        // Back here once the browser has signed in, with the same choice.
        const std::string self = "https://" + site + request.target;
        return redirect(response, 302, std::string(kLoginPath) + "?ReturnUrl=" + groundwork::urlEncode(self));
    }
    std::vector<std::pair<std::string, std::string>> choice;
    // The fixed list sets the order of the signed parameters, whatever order the request used, and
    // ignores other names. Absent ones are skipped, so the choice may be empty.
    for (const char* name : {"a", "s", "f", "d"}) {
        if (!request.has_param(name)) continue;
        const std::string value = request.get_param_value(name);
        // "a" must be one of three words; the other names must hold a GUID.
        const bool valid =
            name[0] == 'a' ? (value == "record" || value == "browse" || value == "play") : isGuidText(value);
        if (!valid) {
            exchange.note("refused", std::string("parameter ") + name);
            return sendPage(response, 400, "Launch", "<p>The launch request names something this site does not.</p>");
        }
        choice.emplace_back(name, value);
    }
    // Comes after validation, so a bad parameter gets 400 even on a site that signs no links.
    if (!context_.launchLinks) return sendPage(response, 503, "Launch", "<p>This site signs no launch links.</p>");
    exchange.note("user", user->userName);
    // The signer gets the host, the checked choice and the user name; its whole query is then
    // base64-encoded as one piece behind the "?".
    const std::string query = context_.launchLinks->signedQuery(site, choice, user->userName);
    redirect(response, 302, "brivaro://" + site + "/recorderlaunch?" + groundwork::base64EncodedString(query));
}

}  // namespace devserver::site

namespace devserver {
std::unique_ptr<Service> makeSitePagesService(ServiceContext& context) {
    return std::make_unique<site::SitePagesService>(context);
}
}  // namespace devserver
