// Reads the seed data (users, folders, sessions) from a JSON fixture file.
#pragma once

#include "devserver/Service.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace devserver {

// Every id must be a GUID; every folder's parent and session's folder must
// exist. On failure `error` says which member is wrong.
std::optional<Fixture> parseFixture(const QByteArray& json, std::string* error);
std::optional<Fixture> loadFixture(const std::string& path, std::string* error);

// The GUID pattern the fixture and the endpoint groups check ids against:
// 8-4-4-4-12 hexadecimal digits, either case, no braces.
bool isGuid(const std::string& text);

// The fixture shipped in the source tree (devserver/fixtures/default.json).
std::string defaultFixturePath();

}  // namespace devserver
