/*
 * Turns folders into display rows for the picker: text, an optional parent suffix, whether the row
 * can be chosen, and the part to set in bold. Search rows start from ordinary folder rows and add
 * the suffix and the match. Wording comes from one table of localized strings, with names filled
 * into their placeholders.
 */
#include "recorder/App/FolderPickerRows.h"

#include <QString>

#include "base/Bundle.h"

namespace brivaro::folderpicker {

const Texts& texts() {
    // Built on first use and then kept. The strings are matched to the fields of Texts by
    // position, so both orders must agree.
    static const Texts texts = [] {
        const brv::Bundle& bundle = brv::Bundle::main();
        return Texts{bundle.localizedString("Quick Access"),
                     bundle.localizedString("All Folders"),
                     bundle.localizedString("Create New Folder"),
                     bundle.localizedString("Searching\u2026"),
                     bundle.localizedString("There were no matches for \"%1$@\""),
                     bundle.localizedString("Private"),
                     bundle.localizedString("%1$@ (private)"),
                     bundle.localizedString(" in %1$@"),
                     bundle.localizedString("The folders could not be loaded.")};
    }();
    return texts;
}

std::string fill(const std::string& format, const std::string& argument) {
    std::string filled = format;
    const std::string placeholder = "%1$@";
    // Replaces the first placeholder only, and a format without one comes back unchanged.
    if (const auto at = filled.find(placeholder); at != std::string::npos)
        filled.replace(at, placeholder.size(), argument);
    return filled;
}

// A folder that is not enumerable is marked as private: "Notes" becomes "Notes (private)" in
// English, and a missing or empty name becomes "Private".
std::string displayName(const BRVFolder& folder) {
    if (folder.isEnumerable) return folder.name.value_or("");
    if (folder.name && !folder.name->empty()) return fill(texts().privateNamed, *folder.name);
    return texts().privateFolder;
}

FolderPickerRow plainRow(FolderPickerRowKind kind, std::string text) {
    FolderPickerRow row;
    row.kind = kind;
    row.text = std::move(text);
    return row;
}

FolderPickerRow folderRow(const BRVFolder& folder, bool withParent) {
    FolderPickerRow row;
    row.folderId = folder.ID;
    // Being unable to create sessions decides the row's kind; the wording depends separately on
    // isEnumerable.
    if (!folder.userCanCreateSessions) {
        row.kind = FolderPickerRowKind::PrivateFolder;
        row.text = displayName(folder);
        return row;
    }
    row.kind = FolderPickerRowKind::Folder;
    row.selectable = true;
    if (withParent && folder.parentName) {
        row.text = displayName(folder);
        row.suffix = fill(texts().inParent, *folder.parentName);
    } else {
        row.text = folder.name.value_or("");
    }
    return row;
}

FolderPickerRow searchRow(const BRVFolder& folder, const std::string& searchText) {
    FolderPickerRow row = folderRow(folder, false);
    // Set here because folderRow adds no suffix when asked without the parent, nor for a private
    // row.
    if (folder.parentName) row.suffix = fill(texts().inParent, *folder.parentName);
    const QString text = QString::fromStdString(row.text);
    const QString match = QString::fromStdString(searchText);
    const auto at = text.indexOf(match, 0, Qt::CaseInsensitive);
    // An empty search is found at position 0, so it has to be excluded separately.
    if (at >= 0 && !match.isEmpty()) {
        // QString counts UTF-16 units, but the row's text is UTF-8, so both values become byte
        // counts. Searching "notes" in "Café Notes" finds unit 5, which is byte 6, with length 5.
        row.boldStart = std::size_t(text.left(at).toUtf8().size());
        row.boldLength = std::size_t(text.mid(at, match.size()).toUtf8().size());
    }
    return row;
}

}  // namespace brivaro::folderpicker
