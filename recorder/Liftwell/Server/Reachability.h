#pragma once

// Whether the network is reachable: the machine has a default route through
// an interface other than the loopback interface "lo".

#include <string>

namespace liftwell {

class Reachability {
public:
    static constexpr int kNotReachable = 0;
    static constexpr int kReachable = 1;

    // Reads the kernel's route tables (IPv4 and IPv6).
    static int currentReachabilityStatus();
    // The same over the texts of /proc/net/route and /proc/net/ipv6_route.
    static int statusForRouteTables(const std::string& ipv4, const std::string& ipv6);
};

}  // namespace liftwell
