/*
 * Gathers what identifies this computer from system calls and from files under /etc, /proc and
 * /sys, and formats it for server calls and logs. current() asks each source in turn, and one that
 * fails leaves its own field empty without spoiling the record. The machine id takes the longest
 * path: routing table, interface names, address files, MAC text, then a hash together with the
 * machine-id text. Nothing is cached, so each call reads the system again. The output methods
 * differ in how they show a missing value: left out, empty, or "(null)".
 */
#include "recorder/Services/MachineInfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Groundwork/BRVCrypto.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersionInfo.h"

namespace brivaro {

using groundwork::BRVLog;

namespace {

// Returns empty text both for an unreadable and for an empty file; only *ok tells them apart, and
// it is written unconditionally, so it must not be null.
std::string readFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text leaves here, so npos never enters the arithmetic below. For " ab\n" the first
    // index is 1 and the last is 2, giving a length of 2.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> hostName() {
    std::array<char, 256> name{};
    // One byte less than the buffer is offered, so the zero in the last place ends the name even
    // if it was cut short.
    if (gethostname(name.data(), name.size() - 1) != 0) return std::nullopt;
    return std::string(name.data());
}

std::optional<std::string> addressText(const sockaddr* address) {
    // Interface lists also carry link-layer entries, which have no IP text. Refusing them here
    // lets hostAddress move on to the next entry.
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return std::nullopt;
    std::array<char, NI_MAXHOST> text{};
    const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(address, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
    return std::string(text.data());
}

// The first address of an interface other than the loopback, as the system
// lists them. No name look-up: the heartbeat asks for it on the main thread,
// where a resolver's time-out would stall the recording window.
std::optional<std::string> hostAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = interfaces; i && !found; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address.
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        found = addressText(i->ifa_addr);
    }
    // The list is released on the one path out of the loop; found holds its own copy of the text.
    freeifaddrs(interfaces);
    return found;
}

std::optional<std::string> userName() {
    // The strings of entry point into this buffer, so the name is copied out before the function
    // returns.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* result = nullptr;
    // A user id without an entry also returns 0 but leaves result null, hence both checks.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_name)
        return std::string(result->pw_name);
    return std::nullopt;
}

}  // namespace

MachineInfo MachineInfo::current() {
    MachineInfo info;
    info.Id = getMachineId();
    info.Name = hostName();
    info.IP = hostAddress();
    info.User = userName();
    info.LoginDate = std::chrono::system_clock::now();
    return info;
}

groundwork::SoapParameter::Dictionary MachineInfo::toDictionary() const {
    groundwork::SoapParameter::Dictionary record;
    // value points to an optional: one star tests whether it is set, two read the text.
    for (const auto& [key, value] : {std::pair{"Id", &Id}, {"Name", &Name}, {"IP", &IP}, {"User", &User}})
        if (*value) record.emplace_back(key, **value);
    return record;
}

// The keys differ from those of toDictionary, and User and LoginDate are not part of this
// description.
groundwork::SoapParameter::Dictionary MachineInfo::clientInfo() const {
    return {
        {"Type", "Mac"},
        {"MachineID", Id.value_or("")},
        {"IPAddress", IP.value_or("")},
        {"ClientBuildVersion", groundwork::BRVVersionInfo::buildVersionString()},
        {"ClientAppsVersion", groundwork::BRVVersionInfo::appVersionString()},
        {"OSVersion", groundwork::BRVVersionInfo::osVersionString()},
        {"ClientName", Name.value_or("")},
    };
}

std::string MachineInfo::toXml() const {
    const std::string indent(33, ' ');
    std::string xml;
    for (const auto& [key, value] : {std::pair{"Id", &Id}, {"Name", &Name}, {"IP", &IP}, {"User", &User}})
        xml += indent + "<" + key + ">" + value->value_or("(null)") + "</" + key + ">";
    return xml;
}

std::optional<std::string> MachineInfo::machineIdFrom(const std::optional<std::string>& serialNumber,
                                                      const std::optional<std::string>& macAddress) {
    // The id depends on this exact text. Serial "ab" without a MAC hashes "ab(null)", while a MAC
    // alone is hashed as it is. Changing the trimming, the "(null)" or the MAC's lower-case colon
    // form would give the same computer a different id.
    std::string source;
    if (serialNumber)
        source = *serialNumber + macAddress.value_or("(null)");
    else if (macAddress)
        source = *macAddress;
    else
        return std::nullopt;
    for (const char c : source)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    return groundwork::base64EncodedString(groundwork::sha1hash(source));
}

std::optional<std::string> MachineInfo::getMachineId() {
    return machineIdFrom(hardwareSerialNumber(), primaryMacAddress());
}

std::optional<std::string> MachineInfo::hardwareSerialNumber(const std::string& path) {
    bool ok = false;
    const std::string text = trimmed(readFile(path, &ok));
    if (!ok || text.empty()) return std::nullopt;
    return text;
}

std::vector<std::string> MachineInfo::defaultRouteInterfaces(const std::string& routeTable) {
    std::vector<std::string> interfaces;
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        // Rows with fewer than eight fields are skipped.
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        // Destination and mask 0: a default route. Flags 0x1: the route is up.
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        // A row with destination and mask 00000000 and flags 0003 counts, since bit 0 is set. The
        // metric is not compared, and an interface with two default routes is listed twice.
        if (destination == "00000000" && mask == "00000000" && (flagBits & 0x1)) interfaces.push_back(name);
    }
    return interfaces;
}

int MachineInfo::GetMACAddress(const std::vector<std::string>& interfaces, std::uint8_t* buffer, std::size_t size,
                               const std::string& sysClassNet) {
    constexpr int kGeneralFailure = 5;
    if (size < 6) return kGeneralFailure;
    std::fill(buffer, buffer + size, 0);
    int status = kGeneralFailure;
    // There is no break after a success, so a later readable interface overwrites an earlier one,
    // while a later failure leaves both buffer and status as they were.
    for (const auto& name : interfaces) {
        // Names come from the routing table; they never hold a "/".
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        bool ok = false;
        const std::string text = trimmed(readFile(sysClassNet + "/" + name + "/address", &ok));
        std::array<unsigned, 6> bytes{};
        char tail = 0;
        // Exactly six conversions are wanted. A longer hardware address also fills tail and
        // returns 7, a shorter one returns less than 6, and both are passed over.
        if (!ok || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                               &bytes[4], &bytes[5], &tail) != 6) {
            continue;
        }
        // Copied only after a full match, so a malformed file cannot leave half an address behind.
        for (std::size_t i = 0; i < 6; ++i) buffer[i] = static_cast<std::uint8_t>(bytes[i]);
        status = 0;
    }
    return status;
}

std::optional<std::string> MachineInfo::primaryMacAddress(const std::string& procNetRoute,
                                                          const std::string& sysClassNet) {
    bool ok = false;
    // ok is not looked at: an unreadable table is empty text, which yields no interfaces and ends
    // in the status check below.
    const std::string table = readFile(procNetRoute, &ok);
    std::array<std::uint8_t, 6> mac{};
    const int status = GetMACAddress(defaultRouteInterfaces(table), mac.data(), mac.size(), sysClassNet);
    if (status != 0) {
        BRVLog("No primary MAC address: no default-route interface with a hardware address (%d)", status);
        return std::nullopt;
    }
    // Six pairs of digits, five colons and the closing zero make 18.
    std::array<char, 18> text{};
    std::snprintf(text.data(), text.size(), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return std::string(text.data());
}

}  // namespace brivaro
