// The sessions pull-down as data: which sessions it offers under which
// heading, where the separators fall, and what a chosen session changes.
#include <gtest/gtest.h>

#include "recorder/App/SessionsMenu.h"

using namespace brivaro;

namespace {

// Sessions and folders are built by hand, passed to SessionsMenu::items, and the returned rows are
// compared with the expected ones. texts flattens a row into one short string, so a table case can
// state order, kind, title and enabled state as a plain list. The first test sends pairs of a
// chosen name and a folder through that path. The second compares a whole session instead, because
// the flattened text shows no more of it than name and id.
SimpleSession session(const std::string& id, const std::string& name, bool started) {
    SimpleSession s;
    s.publicID = id;
    s.longName = name;
    s.isStarted = started;
    return s;
}

// The sessions keep the order they are given in, so a caller can hand the menu an unsorted folder.
SimpleSessionGroup folderOf(std::vector<SimpleSession> sessions) {
    SimpleSessionGroup folder;
    folder.publicID = "folder";
    folder.longName = "Folder";
    folder.sessions = std::move(sessions);
    return folder;
}

// "" the title item, "---" a separator, "[...]" a heading, "+..." the
// new-session item, a session as "name#id"; a disabled item other than a
// heading, or a heading that can be chosen, is marked "!".
std::vector<std::string> texts(const std::vector<SessionsMenu::Item>& items) {
    using Kind = SessionsMenu::Item::Kind;
    std::vector<std::string> out;
    for (const auto& item : items) {
        std::string text;
        switch (item.kind) {
        case Kind::Title: text = ""; break;
        case Kind::Separator: text = "---"; break;
        case Kind::Header: text = "[" + item.title + "]"; break;
        case Kind::NewSession: text = "+" + item.title; break;
        // value() throws if a session item has no session, which fails the test rather than
        // printing a believable row. A session without an id shows as "?".
        case Kind::Session: text = item.title + "#" + item.session.value().publicID.value_or("?"); break;
        }
        // Title and separator count as enabled too, so a disabled session would read "Lab 3#3!"
        // and match no expected row.
        const bool shouldBeEnabled = item.kind != Kind::Header;
        if (item.enabled != shouldBeEnabled) text += "!";
        if (item.kind != Kind::Session && item.session) text += " (with a session)";
        out.push_back(text);
    }
    return out;
}

TEST(SessionsMenuTest, ItemsForAFolderAndTheChosenSession) {
    const std::string newSession = "+Edit (New Session)\u2026";
    const std::string inProgress = "[In Progress Sessions]";
    const std::string available = "[Available Sessions]";
    // Unsorted on purpose: the menu sorts by name, ignoring case.
    const auto chemistry =
        folderOf({session("2", "Lab 2", false), session("1", "lab 1", true), session("r1", "Review", false),
                  session("r2", "Review", true), session("3", "Lab 3", true)});
    struct Case {
        const char* name;
        // Compared with a session's name, not its id: "Review" takes out both r1 and r2. A chosen
        // name also brings in the new-session item, even without a folder.
        std::optional<std::string> chosen;
        // No folder and a folder without sessions are separate inputs; with nothing chosen both
        // give the title alone.
        std::optional<SimpleSessionGroup> folder;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"no folder", std::nullopt, std::nullopt, {""}},
        {"no folder, a session chosen", "Old", std::nullopt, {"", newSession}},
        {"a folder without sessions", std::nullopt, folderOf({}), {""}},
        {"both kinds, none chosen",
         std::nullopt,
         chemistry,
         {"", inProgress, "lab 1#1", "Lab 3#3", "Review#r2", "---", available, "Lab 2#2", "Review#r1"}},
        {"the chosen session and its namesake left out",
         "Review",
         chemistry,
         {"", newSession, "---", inProgress, "lab 1#1", "Lab 3#3", "---", available, "Lab 2#2"}},
        {"only started sessions: no trailing separator",
         std::nullopt,
         folderOf({session("b", "B", true), session("a", "A", true)}),
         {"", inProgress, "A#a", "B#b"}},
        {"only waiting sessions",
         std::nullopt,
         folderOf({session("b", "B", false), session("a", "a", false)}),
         {"", available, "a#a", "B#b"}},
        {"the only session is the chosen one", "Only", folderOf({session("o", "Only", false)}), {"", newSession}},
        {"one session, another chosen: no separator",
         "Elsewhere",
         folderOf({session("o", "Only", false)}),
         {"", newSession, available, "Only#o"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(SessionsMenu::items(c.chosen, c.folder)), c.items);
    }
}

TEST(SessionsMenuTest, ASessionItemCarriesTheWholeSession) {
    SimpleSession webcast = session("w", "Webcast", false);
    webcast.isBroadcast = true;
    webcast.sessionGroupPublicID = "folder";
    const auto items = SessionsMenu::items(std::nullopt, folderOf({webcast}));
    // The rows are title, heading and session, so the session is at index 2; the assertion stops
    // the test before a shorter list is read past its end.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].session, webcast);
}

}  // namespace
