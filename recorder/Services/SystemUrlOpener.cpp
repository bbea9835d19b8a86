/*
 * Checks an address and then starts xdg-open with it. open() refuses whatever isOpenable() does
 * not accept, so both apply one rule. A true result means that the program started, not that a
 * page was shown.
 */
#include "recorder/Services/SystemUrlOpener.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include "Groundwork/BRVLog.h"
#include "base/Url.h"

namespace brivaro {

bool SystemUrlOpener::isOpenable(const std::string& url) {
    const auto parsed = brv::Url::parse(url);
    // An address without a host is refused even if its scheme fits.
    return parsed && (parsed->scheme() == "https" || parsed->scheme() == "http") && !parsed->host().empty();
}

bool SystemUrlOpener::open(const std::string& url) {
    if (!isOpenable(url)) {
        groundwork::BRVLog("Not opening an address that is not http or https");
        return false;
    }
    // Detached: a browser started by xdg-open may live as long as it likes.
    const bool started = QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
    if (!started) groundwork::BRVLog("Could not start xdg-open");
    return started;
}

}  // namespace brivaro
