/*
 * Checks how texts and nested records from the server become typed values, sessions and folders.
 * The first test covers the three text readers for flags, integers and decimals. The others build
 * reply dictionaries with the helpers below and pass them to fromValues, which also turns the
 * nested records into deliveries and sessions. Missing or misshapen entries lead to defaults
 * rather than errors.
 */
#include <gtest/gtest.h>

#include "recorder/Models/ServerValues.h"
#include "recorder/Models/SimpleSessionGroup.h"

using groundwork::SoapValue;
using namespace brivaro;

namespace {

// Every value is text, flags included, because that is the form the readers get. Only the two
// entries that tests vary are parameters.
SoapValue::Dictionary delivery(const std::string& identifier, const std::string& viewable = "false") {
    return {{"Url", "https://site/v"},     {"Status", "Complete"},   {"Identifier", identifier},
            {"EditUrl", "https://site/e"}, {"IsViewable", viewable}, {"PublicID", "d-1"},
            {"ShareUrl", "https://site/s"}};
}

// deliveries is the wrapper record around "SimpleDeliveryInfo", not the list itself. The name also
// goes into publicID, longName and shortName, which tells sessions apart.
SoapValue::Dictionary session(const std::string& name, SoapValue deliveries = SoapValue()) {
    SoapValue::Dictionary values{{"ID", "42"},          {"publicID", "p-" + name}, {"userID", "u"},
                                 {"longName", name},    {"shortName", name},       {"sessionGroupPublicID", "g"},
                                 {"isStarted", "true"}, {"isPackaged", "0"},       {"isBroadcast", "true"}};
    // A null value leaves the key out altogether, so the default argument stands for a reply
    // without deliveries.
    if (!deliveries.isNull()) values["deliveries"] = std::move(deliveries);
    return values;
}

}  // namespace

TEST(ServerValues, TextsReadAsTheServerWritesThem) {
    struct Case {
        const char* text;
        bool flag;
        std::int32_t integer;
        double number;
    };
    // A flag skips blanks, a sign and zeros, then looks at one character: "  +007" reaches 7 and
    // "-0t" reaches t, so both are true, while "abc" is false. Numbers stop at the first character
    // that does not fit: " -3.5e1x" is -3 as an integer and -35 as a decimal. Integers out of
    // range are held at the nearest limit. The lowest one is written -2147483647 - 1 because
    // 2147483648 does not fit an int.
    const Case cases[] = {
        {"true", true, 0, 0},
        {"True", true, 0, 0},
        {"YES", true, 0, 0},
        {"1", true, 1, 1},
        {"  +007", true, 7, 7},
        {"-0t", true, 0, -0.0},
        {"0", false, 0, 0},
        {"false", false, 0, 0},
        {"", false, 0, 0},
        {"12abc", true, 12, 12},
        {" -3.5e1x", true, -3, -35},
        {"abc", false, 0, 0},
        {"99999999999", true, 2147483647, 99999999999.0},
        {"-99999999999", true, -2147483647 - 1, -99999999999.0},
        {"inf", false, 0, 0},
        {".5", false, 0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(serverBoolValue(c.text), c.flag);
        EXPECT_EQ(serverInt32Value(c.text), c.integer);
        // This comparison treats -0.0 and 0.0 as equal, so the sign of the "-0t" case is not part
        // of the check.
        EXPECT_DOUBLE_EQ(serverDoubleValue(c.text), c.number);
    }
}

TEST(ServerRecords, ASessionTakesEveryFieldAndItsDeliveries) {
    const SoapValue::Dictionary one =
        session("Week 1", SoapValue::Dictionary{{"SimpleDeliveryInfo", delivery("default", "true")}});
    const SimpleSession s = SimpleSession::fromValues(one);
    EXPECT_EQ(s.ID, 42);
    EXPECT_EQ(s.publicID, "p-Week 1");
    EXPECT_EQ(s.longName, "Week 1");
    EXPECT_EQ(s.sessionGroupPublicID, "g");
    EXPECT_TRUE(s.isStarted);
    EXPECT_FALSE(s.isPackaged);
    EXPECT_EQ(s.isBroadcast, true);
    // One delivery arrives as a record, not a list: still one delivery.
    ASSERT_EQ(s.deliveries.size(), 1u);
    const SimpleDeliveryInfo& d = s.deliveries.front();
    EXPECT_EQ(d.Url, "https://site/v");
    EXPECT_EQ(d.Status, "Complete");
    EXPECT_EQ(d.EditUrl, "https://site/e");
    EXPECT_EQ(d.IsViewable, true);
    EXPECT_EQ(d.PublicID, "d-1");
    EXPECT_EQ(d.ShareUrl, "https://site/s");
    // The pointer is null when no delivery is the default, so this check must stop the test before
    // the next line follows it.
    ASSERT_NE(s.defaultDeliveryInfo(), nullptr);
    EXPECT_EQ(s.defaultDeliveryInfo()->Identifier, "default");
}

TEST(ServerRecords, InMemoryFlagsTakeOnlyTheExactTextTrue) {
    // "True", "1", "yes" and "TRUE" would all be true for serverBoolValue. isBroadcast and
    // IsViewable follow a stricter rule, so the two readings cannot be swapped.
    for (const char* text : {"True", "1", "yes", "TRUE", ""}) {
        SCOPED_TRACE(text);
        auto values = session("s", SoapValue::Dictionary{{"SimpleDeliveryInfo", delivery("default", text)}});
        values["isBroadcast"] = text;
        const SimpleSession s = SimpleSession::fromValues(values);
        EXPECT_EQ(s.isBroadcast, false);
        EXPECT_EQ(s.deliveries.at(0).IsViewable, false);
    }
}

TEST(ServerRecords, MissingOrOddEntriesGiveDefaults) {
    // An empty dictionary is valid input: the number is 0, the text has no value and the list is
    // empty.
    const SimpleSession bare = SimpleSession::fromValues({});
    EXPECT_EQ(bare.ID, 0);
    EXPECT_FALSE(bare.publicID);
    EXPECT_TRUE(bare.deliveries.empty());
    EXPECT_EQ(bare.defaultDeliveryInfo(), nullptr);

    // A nested record where text belongs counts as absent.
    const SimpleSessionGroup odd =
        SimpleSessionGroup::fromValues({{"longName", SoapValue::Dictionary{{"x", "y"}}}, {"ID", "7"}});
    EXPECT_FALSE(odd.longName);
    EXPECT_FALSE(odd.isActive);
    EXPECT_EQ(odd.ID, 7);
    // displayName falls back to an empty text when longName has no value.
    EXPECT_EQ(odd.displayName(), "");

    // Deliveries without a default: none is the default.
    const SimpleSession noDefault = SimpleSession::fromValues(session(
        "s", SoapValue::Dictionary{{"SimpleDeliveryInfo", SoapValue::List{delivery("alt"), delivery("other")}}}));
    EXPECT_EQ(noDefault.deliveries.size(), 2u);
    EXPECT_EQ(noDefault.defaultDeliveryInfo(), nullptr);
}

TEST(ServerRecords, AFolderKeepsItsSessionsInReplyOrderAndSortsThemByName) {
    // The reply order beta, Alpha, gamma differs from the name order, so a group that sorted while
    // reading would fail the first check on sessions.
    const SimpleSessionGroup group = SimpleSessionGroup::fromValues(
        {{"ID", "3"},
         {"publicID", "f"},
         {"longName", "Physics"},
         {"isActive", "true"},
         {"sessions", SoapValue::Dictionary{
                          {"SimpleSession", SoapValue::List{session("beta"), session("Alpha"), session("gamma")}}}}});
    EXPECT_TRUE(group.isActive);
    EXPECT_EQ(group.displayName(), "Physics");
    ASSERT_EQ(group.sessions.size(), 3u);
    EXPECT_EQ(group.sessions[0].longName, "beta");
    // The group is const, so the sorted sessions are a result of their own and the reply order
    // stays in place.
    const auto sorted = group.sortedSessions();
    EXPECT_EQ(sorted[0].longName, "Alpha");
    EXPECT_EQ(sorted[1].longName, "beta");
    EXPECT_EQ(sorted[2].longName, "gamma");
}
