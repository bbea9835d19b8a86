/*
 * Checks a typed site over the network and records it only on a good answer. verifySite() starts a
 * numbered check, send() issues one HEAD request, and received() either follows a redirect by
 * calling send() again or ends in decide(), which stores the site, redraws the view and tells the
 * delegate. The number in check_ and the shared alive_ flag let a late callback see that its check
 * was replaced or its controller destroyed. typed_ keeps the site for the whole check, so
 * redirects do not change what is stored.
 */
#include "recorder/Services/SiteViewController.h"

#include <QStringList>
#include <QVariant>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVURLAdditions.h"
#include "base/Url.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "recorder/Services/SettingsKeys.h"
#include "recorder/Services/SiteView.h"
#include "settings/UserDefaults.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

constexpr const char* kLaunchLinkScheme = "brivaro";
// More hops than any site's sign-in page takes; a loop ends as no answer.
constexpr int kMaxRedirects = 10;

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "host[:port]" exactly as the address writes it, for comparing a launch
// link's site with the typed text character for character.
std::string authorityAsWritten(const std::string& url) {
    const std::size_t start = url.find("://");
    if (start == std::string::npos) return {};
    const std::size_t from = start + 3;
    const std::size_t end = url.find_first_of("/?#", from);
    return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Where a redirect goes: an absolute address, or a path on the same origin.
std::optional<std::string> redirectTarget(const std::string& current, const std::string& location) {
    // One leading slash is a path on the current origin; two would name another host, so such a
    // location is not joined to it. The authority is copied as written to keep an explicit port.
    if (location.rfind('/', 0) == 0 && location.rfind("//", 0) != 0) {
        const auto url = brv::Url::parse(current);
        if (!url) return std::nullopt;
        return url->scheme() + "://" + authorityAsWritten(current) + location;
    }
    if (!brv::Url::parse(location)) return std::nullopt;
    return location;
}

}  // namespace

SiteViewController::SiteViewController(Environment environment, SiteViewControllerDelegate* delegate)
    : env_(std::move(environment)), delegate_(delegate) {
    BRV_ASSERT(env_.settings && env_.clock, "SiteViewController needs settings and a clock");
}

SiteViewController::~SiteViewController() {
    *alive_ = false;
    // Callbacks hold their own share of the flag, which is already down, so one that still arrives
    // leaves without touching a member.
    if (task_) task_->cancel();
}

void SiteViewController::viewWillAppear() {
    BRV_CHECK_ON_MAIN_QUEUE();
    isInvalidSite_.reset();
    if (!view_) return;
    view_->clearSiteField();
    view_->setAddButtonEnabled(false);
    view_->showInvalidSite(false);
}

void SiteViewController::controlTextDidChange(const std::string& text) {
    if (view_) view_->setAddButtonEnabled(!text.empty());
}

void SiteViewController::cancel() {
    BRV_CHECK_ON_MAIN_QUEUE();
    if (task_) task_->cancel();
    task_.reset();
    verifying_ = false;
    if (delegate_) delegate_->siteViewControllerDidCancel(*this);
}

// A 200 needs no location. A launch link must match the typed text exactly, so typing Host:443
// fails against a link for host:443 or for Host alone. Other redirect codes to a launch link are
// refused, although isRedirect() accepts them.
bool SiteViewController::isValidAnswer(long status, const std::optional<std::string>& location,
                                       const std::string& typed) {
    if (status == 200) return true;
    if (status != 302 || !location) return false;
    const auto url = brv::Url::parse(*location);
    return url && url->scheme() == kLaunchLinkScheme && authorityAsWritten(*location) == typed;
}

void SiteViewController::verifySite(const std::string& text) {
    BRV_CHECK_ON_MAIN_QUEUE();
    // The text stands as typed: a site is host and port, compared as text.
    if (text.empty()) return;
    const auto url = groundwork::logInUrlWithHost(text);
    typed_ = text;
    isInvalidSite_.reset();
    if (task_) task_->cancel();
    task_.reset();
    const std::uint64_t check = ++check_;
    verifying_ = true;
    if (view_) {
        view_->showInvalidSite(false);
        view_->setSiteFieldEnabled(false);
        view_->showVerifying(true);
    }
    if (!url) {
        // Not a host at all: no request could reach it. The verdict still
        // arrives in a task of its own, as a failed request's would.
        brv::dispatch::mainQueue().async([this, check, alive = alive_] {
            if (*alive && check == check_) decide(false);
        });
        return;
    }
    send(url->absoluteString(), check, kMaxRedirects);
}

void SiteViewController::send(const std::string& url, std::uint64_t check, int redirectsLeft) {
    brv::http::Request request;
    request.method = "HEAD";
    request.url = url;
    request.caBundlePath = env_.caBundlePath;
    task_ = brv::http::start(std::move(request), *env_.clock, brv::http::deliverOn(brv::dispatch::mainQueue()),
                             [this, check, redirectsLeft, alive = alive_, url](brv::http::Result result) {
                                 if (!*alive || check != check_) return;
                                 // received() joins a path-only Location to this address, so it is
                                 // set to the one requested for this hop.
                                 result.response.url = url;
                                 received(check, redirectsLeft, result);
                             });
}

void SiteViewController::received(std::uint64_t check, int redirectsLeft, const brv::http::Result& result) {
    if (!result.ok()) {
        BRVLog("Site check failed: %s", result.error->localizedDescription().c_str());
        decide(false);
        return;
    }
    const long status = result.response.status;
    const auto location = result.response.headers.value("Location");
    // A launch link is not followed but falls through to isValidAnswer() below. A redirect without
    // a Location also falls through and fails there.
    if (isRedirect(status) && location) {
        const auto parsed = brv::Url::parse(*location);
        const bool toLaunchLink = parsed && parsed->scheme() == kLaunchLinkScheme;
        if (!toLaunchLink) {
            const auto next = redirectTarget(result.response.url, *location);
            // Only https onwards: the verdict must rest on a reply from a
            // site whose certificate was checked.
            const auto nextUrl = next ? brv::Url::parse(*next) : std::nullopt;
            // The first request starts with 10 hops left and each redirect followed takes one off,
            // so at most 11 requests go out; a redirect received with 0 left ends the check as
            // failed.
            if (redirectsLeft > 0 && nextUrl && nextUrl->scheme() == "https") {
                send(*next, check, redirectsLeft - 1);
                return;
            }
            decide(false);
            return;
        }
    }
    decide(isValidAnswer(status, location, typed_));
}

void SiteViewController::decide(bool valid) {
    task_.reset();
    verifying_ = false;
    isInvalidSite_ = !valid;
    // The site is stored before the delegate is told, because WebLoginViewController redraws its
    // list from the setting during that call.
    if (valid) storeSite(typed_);
    if (view_) {
        view_->showVerifying(false);
        view_->showInvalidSite(!valid);
        view_->setSiteFieldEnabled(true);
    }
    if (valid && delegate_) delegate_->siteViewController(*this, typed_);
}

void SiteViewController::storeSite(const std::string& site) {
    QStringList servers = env_.settings->objectForKey(settingkeys::kServers).toStringList();
    const QString text = QString::fromStdString(site);
    // Case counts, as in the launch-link comparison, so Host and host are kept as two entries; an
    // exact duplicate leaves the setting unwritten.
    if (servers.contains(text, Qt::CaseSensitive)) return;
    servers.append(text);
    env_.settings->setObject(settingkeys::kServers, servers);
}

}  // namespace brivaro
