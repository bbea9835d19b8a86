#pragma once

// The pull-down of existing sessions beside the session name: what it holds
// for a folder and the session chosen in it, as data a view draws.

#include <optional>
#include <string>
#include <vector>

#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"

namespace brivaro {

class SessionsMenu {
public:
    struct Item {
        enum class Kind {
            // The pull-down's own first item, never shown.
            Title,
            // Drops the chosen session for a new one.
            NewSession,
            Separator,
            // A disabled heading over a group of sessions.
            Header,
            Session,
        };
        Kind kind = Kind::Title;
        std::string title;
        bool enabled = true;
        // The session a Session item stands for.
        std::optional<SimpleSession> session;

        bool operator==(const Item&) const = default;
    };

    // The menu for `folder` (none: no folder, or one the folders model does
    // not know) while the session named `chosenSessionName` is chosen (none:
    // a new session). Neither the chosen session nor any other of the same
    // name is offered; started sessions come first, each group in the
    // folder's sorted order.
    static std::vector<Item> items(const std::optional<std::string>& chosenSessionName,
                                   const std::optional<SimpleSessionGroup>& folder);

    // "Edit (New Session)…", "In Progress Sessions", "Available Sessions",
    // from the application's string table.
    static const std::string& newSessionMenuItemTitle();
    static const std::string& inProgressSessionsMenuItemTitle();
    static const std::string& availableSessionsMenuItemTitle();
};

}  // namespace brivaro
