#include "BRVGuidAdditions.h"

std::string UUIDStringLower(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toLower().toStdString();
}
