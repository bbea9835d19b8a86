#pragma once

#include <QUuid>

#include <string>

namespace groundwork {

// The UUID's 36-character text in lower case (stream file names use it).
std::string UUIDStringLower(const QUuid& uuid);

}  // namespace groundwork
