// Which addresses the application hands to the desktop's browser: http and
// https only, whatever a site or a setting put there.
#include <gtest/gtest.h>

#include "recorder/Services/SystemUrlOpener.h"

using brivaro::SystemUrlOpener;

TEST(SystemUrlOpenerTest, OnlyWebAddressesLeaveTheApplication) {
    const struct {
        const char* url;
        bool openable;
    } cases[] = {
        {"https://site.example:8443/Brivaro/Pages/Auth/Login.aspx?ReturnUrl=x", true},
        {"http://site.example/", true},
        {"file:///etc/passwd", false},
        {"brivaro://site.example/recorderlaunch?YQ", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"-https://site.example/", false},
        {"https://", false},
        {"site.example", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SystemUrlOpener::isOpenable(c.url), c.openable);
        // A refused address starts nothing and says so.
        if (!c.openable) EXPECT_FALSE(SystemUrlOpener::open(c.url));
    }
}
