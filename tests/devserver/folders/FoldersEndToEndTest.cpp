// The folders API inside a whole devserver with the default fixture, called
// over TLS with plain libcurl as the recorder's folder picker calls it.
#include "devserver/Services.h"
#include "devserver/core/DevServerHarness.h"
#include "tests/devserver/core/CurlCall.h"

#include "tests/Groundwork/support/LogCapture.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace devserver {
namespace {

using test::curlCall;

// The service list holds the folders factory alone, and no fixture path is set, so the names
// expected below are those of the devserver's default fixture.
TEST(FoldersEndToEndTest, ListsTheDefaultFixturesFoldersToASignedInUserOnly) {
    brv::test::LogCapture log;
    HarnessOptions options;
    options.services = {makeFoldersApiService};
    DevServerHarness server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string token = server.server().accounts().issueToken(*server.server().accounts().findUser("ada"));
    const std::string url = server.baseUrl() +
                            "/Brivaro/Api/folders?FolderSet=AllSessionCreationFolders&ComputeHasMorePages=true"
                            "&Page=0&Sort=Depth&SecondarySort=Name&IncludeMyFolder=false";

    const auto listed = curlCall("GET", url, server.caPath(), "", {"Cookie: .ASPXAUTH=" + token});
    ASSERT_EQ(listed.status, 200) << listed.body;
    // The header map is keyed by lower-case names, whatever case the server sends.
    EXPECT_EQ(listed.headers.at("has-more-pages"), "false");
    std::vector<QString> names;
    for (const QJsonValue& folder : QJsonDocument::fromJson(QByteArray::fromStdString(listed.body)).array())
        names.push_back(folder["Name"].toString());
    EXPECT_EQ(names, (std::vector<QString>{"Lectures", "Staff Meetings", "History of Art", "Physics 101"}));

    EXPECT_EQ(curlCall("GET", url, server.caPath()).status, 401);
    // The log is looked up by route name and keeps the order of the calls. The refused call must
    // be there too, so the count is two: the listing that notes Ada as the user, then the 401 of
    // the call without a cookie. The size is asserted first because the lines are indexed next.
    const auto lines = server.requestLog("folders.list");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["notes"]["user"].toString(), "ada");
    EXPECT_EQ(lines[1]["status"].toInt(), 401);
}

}  // namespace
}  // namespace devserver
