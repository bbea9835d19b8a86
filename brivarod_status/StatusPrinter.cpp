#include "brivarod_status/StatusPrinter.h"

#include <optional>
#include <string>
#include <vector>

#include <QVariantList>

namespace brivarod_status {

namespace {

using Entries = std::vector<QVariantMap>;

// The entries of an array of dictionaries, or nothing when the key is
// missing, is not an array, or holds anything but dictionaries.
std::optional<Entries> entries(const QVariantMap& map, const char* key) {
    auto it = map.find(QLatin1String(key));
    if (it == map.end() || it->metaType().id() != QMetaType::QVariantList) return std::nullopt;
    Entries result;
    for (const QVariant& element : it->toList()) {
        if (element.metaType().id() != QMetaType::QVariantMap) return std::nullopt;
        result.push_back(element.toMap());
    }
    return result;
}

std::string value(const QVariantMap& map, const char* key, const char* missing = "none") {
    auto it = map.find(QLatin1String(key));
    if (it == map.end()) return missing;
    return it->toString().toStdString();
}

bool has(const QVariantMap& map, const char* key) { return map.contains(QLatin1String(key)); }

// The lines shared by files and parts, each after the indent.
void printProgress(const QVariantMap& entry, const std::string& indent, std::ostream& out) {
    out << indent << "State: " << value(entry, "state") << '\n';
    out << indent << "Progress: " << value(entry, "bytesWritten") << " bytes written ("
        << value(entry, "percentComplete") << "%)\n";
    out << indent << "Data Task: " << value(entry, "hasDataTask", "false")
        << ", State: " << value(entry, "dataTaskState") << '\n';
    if (has(entry, "error")) out << indent << "Error: " << value(entry, "error") << '\n';
}

// False when the output has to end.
bool printParts(const QVariantMap& file, std::ostream& out) {
    std::optional<Entries> parts = entries(file, "parts");
    if (!parts) return false;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        bool last = i + 1 == parts->size();
        const char* prefix = last ? "│   └── " : "│   ├── ";
        const char* indent = last ? "│       " : "│   │   ";
        const QVariantMap& part = (*parts)[i];
        out << prefix << "Part: " << value(part, "number") << '\n';
        printProgress(part, indent, out);
    }
    return true;
}

bool printFiles(const QVariantMap& recording, std::ostream& out) {
    std::optional<Entries> files = entries(recording, "files");
    if (!files) return false;
    for (std::size_t i = 0; i < files->size(); ++i) {
        bool last = i + 1 == files->size();
        // The last file's indent has four spaces after the bar, not three.
        const char* prefix = last ? "└── " : "├── ";
        const char* indent = last ? "│    " : "│   ";
        const QVariantMap& file = (*files)[i];
        out << prefix << "File: " << value(file, "path") << '\n';
        printProgress(file, indent, out);
        if (!printParts(file, out)) return false;
    }
    return true;
}

}  // namespace

void StatusPrinter::print(const QVariantMap& reply, std::ostream& out) {
    // The daemon's own trouble (state it cannot save) comes before any recording.
    if (has(reply, "error")) out << "Error: " << value(reply, "error") << '\n';
    std::optional<Entries> recordings = entries(reply, "recordings");
    if (!recordings) return;
    for (const QVariantMap& recording : *recordings) {
        out << "Recording: " << value(recording, "guid") << ", Session: " << value(recording, "sessionId")
            << ", deliveryId: " << value(recording, "deliveryId") << '\n';
        out << "State: " << value(recording, "state") << '\n';
        if (has(recording, "error")) out << "Error: " << value(recording, "error") << '\n';
        if (!printFiles(recording, out)) return;
    }
}

}  // namespace brivarod_status
