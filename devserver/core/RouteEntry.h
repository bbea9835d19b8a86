#pragma once

#include <string>

namespace devserver {

// One registered route (what --list-routes prints).
struct RouteEntry {
    std::string method;
    std::string pattern;
    std::string routeName;
};

}  // namespace devserver
