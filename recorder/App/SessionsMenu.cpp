/*
 * Builds the pull-down's items as a flat list, top to bottom: fixed items first, then the folder's
 * sessions split into started and not started. The list is made afresh at each call; between calls
 * only the three titles are kept.
 */
#include "recorder/App/SessionsMenu.h"

#include "base/Bundle.h"

namespace brivaro {

namespace {

using Item = SessionsMenu::Item;

// A session without a long name still gets its item, with an empty title.
void addSessions(std::vector<Item>& items, const std::string& header, const std::vector<SimpleSession>& sessions) {
    items.push_back({Item::Kind::Header, header, false, std::nullopt});
    for (const auto& session : sessions)
        items.push_back({Item::Kind::Session, session.longName.value_or(""), true, session});
}

}  // namespace

std::vector<Item> SessionsMenu::items(const std::optional<std::string>& chosenSessionName,
                                      const std::optional<SimpleSessionGroup>& folder) {
    std::vector<Item> items{{Item::Kind::Title, "", true, std::nullopt}};
    if (chosenSessionName) items.push_back({Item::Kind::NewSession, newSessionMenuItemTitle(), true, std::nullopt});

    const std::vector<SimpleSession> sorted = folder ? folder->sortedSessions() : std::vector<SimpleSession>{};
    if (sorted.empty()) return items;
    // The count includes the chosen session, which is filtered out below: a folder holding just
    // that one gets no separator.
    if (chosenSessionName && sorted.size() >= 2) items.push_back({Item::Kind::Separator, "", true, std::nullopt});

    std::vector<SimpleSession> inProgress;
    std::vector<SimpleSession> available;
    // Both names are optionals, and two empty ones compare equal. Without the test for a chosen
    // name, unnamed sessions would vanish from the menu whenever none is chosen.
    for (const auto& session : sorted) {
        // Two sessions of one name cannot be told apart in the menu, so a
        // namesake of the chosen one is left out with it.
        if (chosenSessionName && session.longName == chosenSessionName) continue;
        (session.isStarted ? inProgress : available).push_back(session);
    }
    // With none chosen, and A and C started but B not, the items are title, header, A, C,
    // separator, header, B.
    if (!inProgress.empty()) {
        addSessions(items, inProgressSessionsMenuItemTitle(), inProgress);
        if (!available.empty()) items.push_back({Item::Kind::Separator, "", true, std::nullopt});
    }
    if (!available.empty()) addSessions(items, availableSessionsMenuItemTitle(), available);
    return items;
}

const std::string& SessionsMenu::newSessionMenuItemTitle() {
    static const std::string text = brv::Bundle::main().localizedString("Edit (New Session)\u2026");
    return text;
}

const std::string& SessionsMenu::inProgressSessionsMenuItemTitle() {
    static const std::string text = brv::Bundle::main().localizedString("In Progress Sessions");
    return text;
}

const std::string& SessionsMenu::availableSessionsMenuItemTitle() {
    static const std::string text = brv::Bundle::main().localizedString("Available Sessions");
    return text;
}

}  // namespace brivaro
