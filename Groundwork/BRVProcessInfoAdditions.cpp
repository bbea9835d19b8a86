/*
 * Collects the command line from Qt or, before the application object exists, from the proc file
 * system, and picks the value of one flag out of it.
 */
#include "Groundwork/BRVProcessInfoAdditions.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace groundwork {

std::vector<std::string> processArguments() {
    std::vector<std::string> arguments;
    if (QCoreApplication::instance()) {
        for (const QString& argument : QCoreApplication::arguments()) arguments.push_back(argument.toStdString());
        return arguments;
    }
    // The file holds the arguments one after another, each ended by a zero byte. An empty argument
    // is kept as an empty string, and a file that cannot be read gives an empty list.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::string> resolvedPath(const std::vector<std::string>& arguments) {
    auto flag = std::find(arguments.begin(), arguments.end(), "-p");
    if (flag == arguments.end() || std::next(flag) == arguments.end()) return std::nullopt;
    return *std::next(flag);
}

}  // namespace groundwork
