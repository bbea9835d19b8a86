/*
 * Keeps GUID text as given and wraps it in a typed element for SOAP.
 */
#include "Groundwork/Guid.h"

namespace groundwork {

Guid::Guid() : theGuid_("00000000-0000-0000-0000-000000000000") {}

Guid::Guid(std::string text) : theGuid_(std::move(text)) {}

std::string Guid::soapParameterValue() const { return "<guid xsi:type=\"s1:guid\">" + theGuid_ + "</guid>"; }

}  // namespace groundwork
