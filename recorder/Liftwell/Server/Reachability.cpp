/*
 * Decides from the text of the kernel's route tables whether the machine has a way out. The
 * current status is the same parse fed with the live files, and IPv6 is looked at only when IPv4
 * gave no match.
 */
#include "recorder/Liftwell/Server/Reachability.h"

#include <fstream>
#include <sstream>

namespace liftwell {

namespace {

std::string readAll(const char* path) {
    // A file that can't be opened gives empty text, which then counts as a table without routes.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

constexpr unsigned kRouteUp = 0x1;

}  // namespace

int Reachability::currentReachabilityStatus() {
    return statusForRouteTables(readAll("/proc/net/route"), readAll("/proc/net/ipv6_route"));
}

int Reachability::statusForRouteTables(const std::string& ipv4, const std::string& ipv6) {
    std::istringstream lines(ipv4);
    std::string line;
    std::getline(lines, line);  // column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway, flags;
        if (!(fields >> interface >> destination >> gateway >> flags)) continue;
        // The flags column is hexadecimal: "0003" reads as 3, and 3 & 1 is nonzero, so that route
        // is up.
        if (interface != "lo" && destination == "00000000" && (std::stoul(flags, nullptr, 16) & kRouteUp))
            return kReachable;
    }
    std::istringstream routes(ipv6);
    // This table has no line of column names, so reading starts with the first line.
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, next, metric, refs, use, flags, interface;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> next >> metric >> refs >> use >> flags >>
              interface))
            continue;
        if (interface != "lo" && prefix == "00" && destination == std::string(32, '0') &&
            (std::stoul(flags, nullptr, 16) & kRouteUp))
            return kReachable;
    }
    return kNotReachable;
}

}  // namespace liftwell
