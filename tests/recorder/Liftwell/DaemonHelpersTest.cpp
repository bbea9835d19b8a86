/*
 * Checks the daemon's small helpers through direct calls on plain text, with no server running and
 * no network needed. Route tables, authorization headers and request paths go in as literals, and
 * the answer is compared at once. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "recorder/Liftwell/Server/BRVLiftwellConnection.h"
#include "recorder/Liftwell/Server/BRVLiftwellHTTPServer.h"
#include "recorder/Liftwell/Server/Reachability.h"

using namespace liftwell;

TEST(ReachabilityTest, OnlyADefaultRouteThatIsUpAndNotOnLoopbackCounts) {
    // The column layout is that of the Linux route table. A row counts when its destination is all
    // zeros, the lowest flag bit (up) is set and the interface is not lo: flags 0003 pass, 0002
    // lack the up bit.
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
    // In the IPv6 table the flags are the last number before the interface name, here 3, so the up
    // bit is set. The case using it passes an IPv4 table with just a header, so the 1 must come
    // from this row.
    const std::string ipv6Default =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fd000000000000000000000000000001 00000400 00000003 00000000 00000003 eth0\n";
    const struct {
        const char* what;
        std::string ipv4;
        std::string ipv6;
        int status;
    } cases[] = {
        {"default route", header + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n", "", 1},
        {"subnet only", header + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n", "", 0},
        {"default route down", header + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\n", "", 0},
        {"default through lo", header + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n", "", 0},
        {"IPv6 default", header, ipv6Default, 1},
        {"nothing", "", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Reachability::statusForRouteTables(c.ipv4, c.ipv6), c.status) << c.what;
}

TEST(AccessTokenTest, OnlyTheExactBearerTokenIsAccepted) {
    const std::string token = BRVLiftwellHTTPServer::newAccessToken();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_NE(token, BRVLiftwellHTTPServer::newAccessToken());
    EXPECT_TRUE(BRVLiftwellHTTPServer::isAuthorized("Bearer " + token, token));
    // One extra character must be refused, so matching the beginning of the header is not enough.
    EXPECT_FALSE(BRVLiftwellHTTPServer::isAuthorized("Bearer " + token + "0", token));
    EXPECT_FALSE(BRVLiftwellHTTPServer::isAuthorized(token, token));
    // With an empty token the header equals "Bearer " plus the token exactly, so a plain
    // comparison would let it in. An empty token must match nothing.
    EXPECT_FALSE(BRVLiftwellHTTPServer::isAuthorized("Bearer ", ""));
}

// Climbing above the root stops at "/", and a query string stays attached to its path.
TEST(ApiPathTest, PathsAreStandardizedBeforeRouting) {
    const struct {
        const char* path;
        const char* standardized;
    } cases[] = {{"", "/"},
                 {"/", "/"},
                 {"//jobs/", "/jobs"},
                 {"/jobs/./a", "/jobs/a"},
                 {"/x/../jobs", "/jobs"},
                 {"/jobs?x=1", "/jobs?x=1"},
                 {"/../..", "/"}};
    for (const auto& c : cases)
        EXPECT_EQ(BRVLiftwellConnection::standardizedPathForPath(c.path), c.standardized) << c.path;
    // The credentials field must be gone from the text meant for the log, while the other fields
    // stay.
    EXPECT_EQ(loggableJobText(QJsonObject{{"id", "J"}, {"credentials", "secret"}}), R"({"id":"J"})");
}
