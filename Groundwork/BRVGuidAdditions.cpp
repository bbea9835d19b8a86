/*
 * Formats a QUuid without braces; a null one gives zeros, not empty text.
 */
#include "Groundwork/BRVGuidAdditions.h"

namespace groundwork {

std::string UUIDStringLower(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toLower().toStdString(); }

}  // namespace groundwork
