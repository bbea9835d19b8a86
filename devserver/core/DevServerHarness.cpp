/*
 * Runs a whole DevServer for one test. The constructor makes a scratch folder, fills the server's
 * options and starts it; the destructor stops the server before it deletes that folder. Both
 * requestLog() calls read the log file afresh from disk.
 */
#include "devserver/core/DevServerHarness.h"

#include <QFile>
#include <QJsonDocument>

#include <cstdlib>
#include <filesystem>

namespace devserver {

DevServerHarness::DevServerHarness(HarnessOptions options) {
    char pattern[] = "/tmp/devserver-test-XXXXXX";
    // mkdtemp fills in the X's in place, so `pattern` must be a writable array. On failure
    // stateDir_ stays empty, and neither start() nor the removal in the destructor runs.
    if (const char* made = ::mkdtemp(pattern)) stateDir_ = made;

    DevServerOptions server;
    server.stateDir = stateDir_;
    server.fixturePath = options.fixturePath;
    server.plainHttp = options.plainHttp;
    server.faults = options.faults;
    server.services = std::move(options.services);
    server.store = options.withStore ? DevServerOptions::Store::Spawn : DevServerOptions::Store::None;
    if (options.adjust) options.adjust(server);
    server_ = std::make_unique<DevServer>(std::move(server), options.clock ? *options.clock : brv::Clock::system());
    ok_ = !stateDir_.empty() && server_->start(&error_);
}

DevServerHarness::~DevServerHarness() {
    server_->stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!stateDir_.empty()) std::filesystem::remove_all(stateDir_, ec);
}

std::vector<QJsonObject> DevServerHarness::requestLog() const {
    std::vector<QJsonObject> lines;
    QFile file(QString::fromStdString(server_->requestLogPath()));
    if (!file.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // The newline that ends the last line leaves an empty piece, dropped here.
        if (!line.isEmpty()) lines.push_back(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

std::vector<QJsonObject> DevServerHarness::requestLog(const std::string& route) const {
    std::vector<QJsonObject> lines;
    for (QJsonObject& line : requestLog()) {
        if (line.value("route").toString().toStdString() == route) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace devserver
