#pragma once

// The computer the recorder runs on, as the server knows it: a stable machine
// id, the host's name and address and the user.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Groundwork/SOAP/SoapParameter.h"

namespace brivaro {

class MachineInfo {
public:
    std::optional<std::string> Id;
    std::optional<std::string> Name;
    std::optional<std::string> IP;
    std::optional<std::string> User;
    std::chrono::system_clock::time_point LoginDate;

    // A new record of this machine, user and moment.
    static MachineInfo current();

    // "Id", "Name", "IP", "User" in that order; a missing value leaves out
    // its key only.
    groundwork::SoapParameter::Dictionary toDictionary() const;
    // The client description of the start and heartbeat calls and the
    // manifest: seven texts, a missing value sent as an empty text.
    groundwork::SoapParameter::Dictionary clientInfo() const;
    // The four fields as elements, each after 33 blanks, for logs.
    std::string toXml() const;
    std::string description() const { return toXml(); }

    // Base64 of the SHA-1 of the serial number followed by the MAC text
    // ("(null)" standing for a missing MAC): 28 characters. Nothing without
    // either, or when the source text is not ASCII.
    static std::optional<std::string> machineIdFrom(const std::optional<std::string>& serialNumber,
                                                    const std::optional<std::string>& macAddress);
    // The machine id of this computer.
    static std::optional<std::string> getMachineId();

    // What stands for the hardware serial number here: the systemd machine id
    // ("/etc/machine-id"), trimmed; nothing when it cannot be read or is empty.
    static std::optional<std::string> hardwareSerialNumber(const std::string& path = "/etc/machine-id");
    // The interfaces of the default routes in a routing table in the form of
    // /proc/net/route, in table order.
    static std::vector<std::string> defaultRouteInterfaces(const std::string& routeTable);
    // Copies the 6-byte address of the last of `interfaces` whose address can be
    // read under `sysClassNet` into `buffer`; 0 on success, 5 for a buffer under
    // 6 bytes (untouched) or no readable address.
    static int GetMACAddress(const std::vector<std::string>& interfaces, std::uint8_t* buffer, std::size_t size,
                             const std::string& sysClassNet = "/sys/class/net");
    // The default-route interface's address as six lower-case two-digit hex
    // bytes joined by ":"; nothing when there is none.
    static std::optional<std::string> primaryMacAddress(const std::string& procNetRoute = "/proc/net/route",
                                                        const std::string& sysClassNet = "/sys/class/net");
};

}  // namespace brivaro
