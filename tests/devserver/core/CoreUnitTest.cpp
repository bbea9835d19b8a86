// The core's pieces on their own: fixture, accounts, fault rules, request-log
// lines and the command line.
#include "devserver/core/Certificates.h"
#include "devserver/core/DevServerOptions.h"
#include "devserver/core/Faults.h"
#include "devserver/core/FixtureLoader.h"
#include "devserver/core/RequestLog.h"

#include "base/Clock.h"
#include "tests/support/TextShape.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace devserver {
namespace {

// Reads in binary mode so two reads of one file can be compared byte for byte. A file that cannot
// be opened gives an empty string instead of an error, so the certificate test first looks for the
// PEM marker before it compares contents.
std::string readAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// --- fixture and accounts -------------------------------------------------

TEST(FixtureTest, DefaultFixtureHasUsersFoldersAndSessionsWithGuids) {
    std::string error;
    auto fixture = loadFixture(defaultFixturePath(), &error);
    // Stops here on failure, because every later line dereferences the result; the loader's own
    // message is printed as the reason.
    ASSERT_TRUE(fixture) << error;
    ASSERT_EQ(fixture->users.size(), 2u);
    for (const User& user : fixture->users) {
        EXPECT_TRUE(isGuid(user.userId)) << user.userId;
        EXPECT_FALSE(user.password.empty());
        EXPECT_FALSE(user.displayName.empty());
    }
    // Folders and sessions have lower bounds only, so the default fixture may gain more of them,
    // while a third user would break the exact count above.
    EXPECT_GE(fixture->folders.size(), 3u);
    EXPECT_GE(fixture->sessions.size(), 3u);
    EXPECT_TRUE(fixture->raw.contains("users"));
}

// Each document breaks one rule, and the parser has to return nothing and name the offending field
// with its array index.
TEST(FixtureTest, BrokenFixturesAreRefusedWithTheirReason) {
    const std::string user =
        R"({"userId":"b4c31556-af5d-489b-abd4-965a9ab71862","userName":"a","password":"p","displayName":"A"})";
    // The empty parentId marks a folder without a parent. The session case below relies on it
    // being accepted: its expected reason is about the session, so this folder has to pass its own
    // check first.
    const std::string folder = R"({"id":"74944c11-659d-470f-8e9b-7cda6d347515","name":"F","parentId":""})";
    struct Case {
        std::string json;
        std::string reason;
    };
    // The repeated-user case puts the same object in twice and expects index 1: the first entry
    // stands and the second is blamed. Its userId repeats as well, yet the expected text names
    // userName. The two "names no folder" cases use well-formed GUIDs, so it is the lookup that
    // fails and not the format check.
    const std::vector<Case> cases = {
        {"[]", "not a JSON object"},
        {"{\"users\":[],\"folders\":[]}", "sessions is missing"},
        {R"({"users":[{"userId":"nope","userName":"a","password":"p","displayName":"A"}],"folders":[],"sessions":[]})",
         "users[0].userId is not a GUID"},
        {R"({"users":[)" + user + "," + user + R"(],"folders":[],"sessions":[]})", "users[1].userName repeats"},
        {R"({"users":[{"userId":"b4c31556-af5d-489b-abd4-965a9ab71862","userName":"a","password":7,"displayName":"A"}],"folders":[],"sessions":[]})",
         "users[0].password is missing or not a string"},
        {R"({"users":[],"folders":[{"id":"74944c11-659d-470f-8e9b-7cda6d347515","name":"F","parentId":"7e52c243-b593-414e-800a-aa086a42194b"}],"sessions":[]})",
         "folders[0].parentId names no folder"},
        {R"({"users":[],"folders":[)" + folder +
             R"(],"sessions":[{"id":"ab77ad9b-aedb-4a38-ae39-afc7711dd360","name":"S","folderId":"8d2f9415-a541-4297-bfc9-de5ad19744b2"}]})",
         "sessions[0].folderId names no folder"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parseFixture(QByteArray::fromStdString(c.json), &error)) << c.json;
        // Looks for the reason as a substring, so the parser may put more context around it
        // without breaking the test.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(AccountsTest, PasswordCheckNeedsNameAndPasswordOfTheSameUser) {
    // The fields of each entry are, in order, userId, userName, password and displayName. The two
    // users have different passwords so that one can be tried against the other's name.
    Accounts accounts({{"b4c31556-af5d-489b-abd4-965a9ab71862", "ada", "pw-a", "Ada"},
                       {"80bae8fa-b191-45ea-afac-5928a1600669", "ben", "pw-b", "Ben"}});
    struct Case {
        const char* name;
        const char* password;
        const char* userId;  // nullptr: refused
    };
    // "ada" with "pw-b" is the telling case: that password exists, but for another user, so a
    // lookup by password alone would let it in. The remaining refusals show that nothing is
    // trimmed from the password, that an empty one does not act as a wildcard, and that user names
    // are case-sensitive.
    const Case cases[] = {
        {"ada", "pw-a", "b4c31556-af5d-489b-abd4-965a9ab71862"},
        {"ben", "pw-b", "80bae8fa-b191-45ea-afac-5928a1600669"},
        {"ada", "pw-b", nullptr},
        {"ada", "pw-a ", nullptr},
        {"ada", "", nullptr},
        {"Ada", "pw-a", nullptr},
        {"carl", "pw-a", nullptr},
    };
    for (const Case& c : cases) {
        auto user = accounts.checkPassword(c.name, c.password);
        SCOPED_TRACE(std::string(c.name) + "/" + c.password);
        // A null userId in the table turns the expectation round: the check must then return no
        // user at all.
        if (c.userId) {
            ASSERT_TRUE(user);
            EXPECT_EQ(user->userId, c.userId);
        } else {
            EXPECT_FALSE(user);
        }
    }
    EXPECT_EQ(accounts.findUser("ben")->displayName, "Ben");
    EXPECT_FALSE(accounts.findUser("nobody"));
}

TEST(AccountsTest, TokensAreRandomUrlSafeAndRevocable) {
    Accounts accounts({{"b4c31556-af5d-489b-abd4-965a9ab71862", "ada", "pw-a", "Ada"}});
    const User ada = *accounts.findUser("ada");
    // Two tokens for the same user have to differ and be valid side by side; the end of the test
    // depends on both being live at once.
    const std::string first = accounts.issueToken(ada);
    const std::string second = accounts.issueToken(ada);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 43u);  // 32 bytes in unpadded Base64
    // This is the URL-safe Base64 alphabet, with "-" and "_" where the standard one has "+" and
    // "/", so a token can stand in a query string without escaping. The length follows from 256
    // bits at 6 bits a character: 42.67, rounded up to 43.
    EXPECT_TRUE(brv::test::consistsOf(first, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"))
        << first;
    EXPECT_EQ(accounts.userForToken(first)->userName, "ada");
    // A token short of its first character and an empty token must both find nobody, so the lookup
    // has to match the whole string.
    EXPECT_FALSE(accounts.userForToken(first.substr(1)));
    EXPECT_FALSE(accounts.userForToken(""));
    // Revoking works on one token, not on the user: the second token of the same user must stay
    // valid afterwards.
    accounts.revokeToken(first);
    EXPECT_FALSE(accounts.userForToken(first));
    EXPECT_TRUE(accounts.userForToken(second));
}

// --- fault rules ------------------------------------------------------------

TEST(FaultRuleTest, ParsesEachKindToItsCanonicalText) {
    // The left text is the input, the right one what text() gives back. The canonical order is
    // route, soapMethod, counter, action and then body, whatever the order of the input. A rule
    // without a counter gets a bare "every", which hits each request. The body value runs to the
    // end of the rule, commas included, as in "body=no, such thing", so nothing can follow it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"route=upload.createSession,nth=3,status=500", "route=upload.createSession,nth=3,status=500"},
        {"status=503,route=a.b", "route=a.b,every,status=503"},
        {"route=a.b,every=4,status=404,body=no, such thing", "route=a.b,every=4,status=404,body=no, such thing"},
        {"route=store.put,nth=1,drop", "route=store.put,nth=1,drop"},
        {"route=a.b,truncate", "route=a.b,every,truncate"},
        {"route=a.b,every,delay=1500", "route=a.b,every,delay=1500"},
        {"route=a.b,nth=2,slow=20", "route=a.b,nth=2,slow=20"},
        {"result=false,soapMethod=Op,route=soap.x", "route=soap.x,soapMethod=Op,every,result=false"},
        {"route=soap.x,nth=2,result=empty", "route=soap.x,nth=2,result=empty"},
        {"hold=1500,route=a.b,nth=2", "route=a.b,nth=2,hold=1500"},
    };
    for (const auto& [text, canonical] : cases) {
        std::string error;
        auto rule = parseFaultRule(text, &error);
        ASSERT_TRUE(rule) << text << ": " << error;
        EXPECT_EQ(rule->text(), canonical);
        // The canonical text must parse again and give itself, so a listed rule can be fed back in
        // unchanged. The parser also takes a null error pointer, which this line and the table
        // tests below rely on.
        EXPECT_EQ(parseFaultRule(rule->text(), nullptr)->text(), canonical);
    }
}

TEST(FaultRuleTest, RefusesMalformedRules) {
    // A rule needs a non-empty route and exactly one action, with at most one counter and one
    // soapMethod. The values 99 and 600 lie just outside the status range 100 to 599, and nth
    // counts from 1, so 0 is refused. A body goes with a status and not with drop, drop takes no
    // value, and result knows "false" and "empty" but not "true".
    for (const char* text :
         {"", "nth=3,status=500", "route=a.b", "route=a.b,status=500,drop", "route=a.b,status=99",
          "route=a.b,status=600", "route=a.b,nth=0,status=500", "route=a.b,nth=x,status=500",
          "route=a.b,nth=2,every,status=500", "route=a.b,drop=1", "route=a.b,delay=-5", "route=a.b,drop,body=x",
          "route=a.b,hold=1,delay=1", "route=a.b,bogus=1,status=500", "route=,status=500", "route=a.b,result=true",
          "route=a.b,result=false,drop", "route=a.b,soapMethod=,drop", "route=a.b,soapMethod=A,soapMethod=B,drop"}) {
        std::string error;
        EXPECT_FALSE(parseFaultRule(text, &error)) << text;
        // A refusal without a message also fails the test, since the caller would have nothing to
        // show.
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(FaultTableTest, CountsEachRouteOnItsOwnAndTheFirstRuleWins) {
    // Two rules share route a.x so that both match its second request, and b.y has a different
    // period. The route c.z has no rule and must never be hit.
    FaultTable table;
    table.add(*parseFaultRule("route=a.x,nth=2,status=500", nullptr));
    table.add(*parseFaultRule("route=a.x,every=2,status=503", nullptr));
    table.add(*parseFaultRule("route=b.y,every=3,drop", nullptr));
    std::vector<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        for (const char* route : {"a.x", "b.y", "c.z"}) {
            auto hit = table.next(route);
            // A request without a fault is recorded as "-", so the list shows misses as well as
            // hits and any shift in the counting becomes visible.
            seen.push_back(hit ? hit->text() : "-");
        }
    }
    // Three entries make one round, in the order a.x, b.y, c.z. In round 2 both a.x rules match
    // and the first one added wins. The every=2 rule still counted that request: it hits in rounds
    // 4 and 6, whereas a counter that skipped it would have hit in round 3. The b.y rule hits in
    // rounds 3 and 6.
    const std::vector<std::string> expected = {
        "-",
        "-",
        "-",
        "route=a.x,nth=2,status=500",
        "-",
        "-",
        "-",
        "route=b.y,every=3,drop",
        "-",
        "route=a.x,every=2,status=503",
        "-",
        "-",
        "-",
        "-",
        "-",
        "route=a.x,every=2,status=503",
        "route=b.y,every=3,drop",
        "-",
    };
    EXPECT_EQ(seen, expected);
    table.clear();
    // After clear() neither an old rule nor its count has any effect.
    EXPECT_FALSE(table.next("a.x"));
    EXPECT_TRUE(table.list().empty());
}

TEST(FaultTableTest, ARuleForOneSoapMethodCountsOnlyThatMethodsRequests) {
    FaultTable table;
    table.add(*parseFaultRule("route=soap.x,soapMethod=B,nth=2,status=500", nullptr));
    std::vector<std::string> seen;
    // The second B is the fourth request overall. A counter that included the two A requests would
    // already be past 2 by then and the rule would never hit.
    for (const char* method : {"B", "A", "A", "B", "B"}) {
        auto hit = table.next("soap.x", method);
        seen.push_back(hit ? hit->text() : "-");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"-", "-", "-", "route=soap.x,soapMethod=B,nth=2,status=500", "-"}));
    // The method alone is not enough: the same soapMethod on another route finds no rule.
    EXPECT_FALSE(table.next("other.route", "B"));
}

// --- request log --------------------------------------------------------------

TEST(RequestLogTest, MasksSecretQueryValuesAndKeepsTheRest) {
    // Names are compared without regard to case, as SIGNATURE shows, and the whole value becomes
    // "***" while the name and the parameter order stay. A part without "=", such as "uploads",
    // passes through unchanged. Access key ids, expiry times, dates and session ids stay readable.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a=1&b=2", "a=1&b=2"},
        {"uploads&AWSAccessKeyId=S3RVER&Expires=1767225600&Signature=abc%3D",
         "uploads&AWSAccessKeyId=S3RVER&Expires=1767225600&Signature=***"},
        {"X-Amz-Signature=f00&X-Amz-Credential=AK%2F2026&X-Amz-Date=20261217T000000Z",
         "X-Amz-Signature=***&X-Amz-Credential=***&X-Amz-Date=20261217T000000Z"},
        {"token=t1&authToken=t2&password=p&sessionId=s", "token=***&authToken=***&password=***&sessionId=s"},
        {"SIGNATURE=x&format=raw&duration=2.5", "SIGNATURE=***&format=raw&duration=2.5"},
    };
    for (const auto& [query, masked] : cases) EXPECT_EQ(RequestLog::maskQuery(query), masked) << query;
}

TEST(RequestLogTest, LineHoldsTheDocumentedFields) {
    brv::ManualClock clock;
    // The time is fixed at a value with a fraction, 345 milliseconds, so the expected line proves
    // both the UTC format and that milliseconds are kept.
    clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1797472872345)));
    RequestLog log(clock);
    // The headers fall into three groups: some are logged with their values, Authorization and
    // Cookie are reduced to "present", and a header the log does not know, here X-Other, is left
    // out.
    devserver::Headers headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:x/Op\""},
                                  {"Authorization", "Basic c2VjcmV0"},         {"Cookie", "s=1"},
                                  {"Accept-Language", "de-CH;q=1, en;q=0.9"},  {"X-Other", "not shown"}};
    LogLine line;
    line.method = "POST";
    line.target = "/Brivaro/x.svc?token=abc&v=1";
    // The line holds a pointer to the headers and not a copy, so they have to live until entry()
    // has run.
    line.headers = &headers;
    // The body itself never appears in the line, only its size and SHA-256 digest. The digest of
    // "abc" is a published test value, so the expected text does not depend on the code under
    // test.
    line.body = "abc";
    line.route = "soap.op";
    line.status = 200;
    line.notes = {{"soapMethod", "Op"}};
    const QByteArray json = QJsonDocument(log.entry(line)).toJson(QJsonDocument::Compact);
    // Written from the README's description of a line; Qt orders members by name.
    EXPECT_EQ(json.toStdString(),
              "{\"bodySha256\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"bodySize\":3,"
              "\"fault\":\"\",\"headers\":{\"Accept-Language\":\"de-CH;q=1, "
              "en;q=0.9\",\"Authorization\":\"present\",\"Content-Type\":\"text/xml; charset=utf-8\","
              "\"Cookie\":\"present\",\"SOAPAction\":\"\\\"urn:x/Op\\\"\"},\"method\":\"POST\","
              "\"notes\":{\"soapMethod\":\"Op\"},\"path\":\"/Brivaro/x.svc\",\"query\":\"token=***&v=1\","
              "\"route\":\"soap.op\",\"status\":200,\"time\":\"2026-12-17T02:01:12.345Z\"}");
}

// --- certificates -------------------------------------------------------------

TEST(CertificatesTest, MadeOnceKeptAcrossRunsWithPrivateKeys) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/devserver-tls-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string directory = pattern;
    std::string error;
    auto first = ensureTlsFiles(directory, &error);
    ASSERT_TRUE(first) << error;
    const std::string ca = readAll(first->caCertificatePath);
    const std::string leaf = readAll(first->serverCertificatePath);
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);

    // Both private keys are checked, the CA's and the server's. The CA key's path is put together
    // by hand from its fixed name in the directory.
    for (const std::string& key : {directory + "/ca-key.pem", first->serverKeyPath}) {
        struct stat info {};
        ASSERT_EQ(::stat(key.c_str(), &info), 0) << key;
        // The mask removes the file type bits from st_mode and leaves the permissions, which must
        // be exactly read and write for the owner.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
    }

    // The second call stands for a later run on the same directory. Equal file contents prove
    // reuse, because a newly made certificate would carry a new key.
    auto second = ensureTlsFiles(directory, &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(readAll(second->caCertificatePath), ca);
    EXPECT_EQ(readAll(second->serverCertificatePath), leaf);

    // The leaf names both loopback forms and chains to the CA.
    FILE* file = std::fopen(first->serverCertificatePath.c_str(), "r");
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_TRUE(certificate);
    // The OpenSSL checks return 1 for a match, 0 for none and a negative number for an error, so
    // the results are compared with exact values: an error would otherwise count as true.
    EXPECT_EQ(X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(certificate, "example.com", 0, 0, nullptr), 0);
    // A get0 function lends its result: the key belongs to the certificate, must not be freed here
    // and is not usable after X509_free below.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    size_t groupLength = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength);
    // This is OpenSSL's name for the P-256 curve.
    EXPECT_STREQ(group, "prime256v1");
    X509_free(certificate);

    // A leaf that no longer chains (a new CA) is made again.
    std::filesystem::remove(directory + "/ca-key.pem");
    // Only the CA's key is gone and its certificate is still there. Without the key that CA can
    // sign nothing, so a new CA has to be made, and the old leaf, signed by the old one, has to be
    // replaced with it.
    auto third = ensureTlsFiles(directory, &error);
    ASSERT_TRUE(third) << error;
    EXPECT_NE(readAll(third->caCertificatePath), ca);
    EXPECT_NE(readAll(third->serverCertificatePath), leaf);
    std::filesystem::remove_all(directory);
}

// --- command line -------------------------------------------------------------

TEST(CommandLineTest, HelpDocumentsEveryOptionTheParserTakes) {
    // Each entry is a full argument list with a check on the parsed options. A null check means
    // that the parser has to refuse the arguments.
    struct Case {
        std::vector<std::string> arguments;
        std::function<bool(const DevServerOptions&)> check;
    };
    // An option may set more than its own field: --store-endpoint also switches the store to
    // External. A repeated --fault adds a rule instead of replacing the earlier one. The table is
    // also the list of known options for the second half of the test, so a new option needs an
    // entry here.
    const std::vector<Case> cases = {
        {{"--port", "8443"}, [](auto& o) { return o.port == 8443; }},
        {{"--state-dir", "/tmp/s"}, [](auto& o) { return o.stateDir == "/tmp/s"; }},
        {{"--fixture", "f.json"}, [](auto& o) { return o.fixturePath == "f.json"; }},
        {{"--keep-state"}, [](auto& o) { return o.keepState; }},
        {{"--plain-http"}, [](auto& o) { return o.plainHttp; }},
        {{"--store-endpoint", "https://s3.example:9000"},
         [](auto& o) {
             return o.store == DevServerOptions::Store::External && o.storeEndpoint == "https://s3.example:9000";
         }},
        {{"--store-bucket", "b1"}, [](auto& o) { return o.storeBucket == "b1"; }},
        {{"--store-access-key", "AK"}, [](auto& o) { return o.storeAccessKey == "AK"; }},
        {{"--store-secret-key-file", "/dev/null"}, nullptr},  // an empty file is refused
        {{"--direct-store"}, [](auto& o) { return o.directStore; }},
        {{"--no-store"}, [](auto& o) { return o.store == DevServerOptions::Store::None; }},
        {{"--node", "/usr/bin/node"}, [](auto& o) { return o.nodePath == "/usr/bin/node"; }},
        {{"--fault", "route=a.b,nth=1,drop", "--fault", "route=c.d,status=500"},
         [](auto& o) { return o.faults.size() == 2; }},
        {{"--request-log", "/tmp/r.jsonl"}, [](auto& o) { return o.requestLogPath == "/tmp/r.jsonl"; }},
        {{"--max-body-bytes", "1048576"}, [](auto& o) { return o.maxBodyBytes == 1048576u; }},
        {{"--list-routes"}, [](auto&) { return true; }},
        {{"--help"}, [](auto&) { return true; }},
        {{"--version"}, [](auto&) { return true; }},
    };
    const std::string help = helpText();
    for (const Case& c : cases) {
        // The two leading spaces tie the match to the place where an option is introduced, so a
        // mention in running text after a single space does not count.
        EXPECT_NE(help.find("  " + c.arguments[0]), std::string::npos) << c.arguments[0] << " is not in --help";
        std::string error;
        auto line = parseCommandLine(c.arguments, &error);
        if (c.check) {
            ASSERT_TRUE(line) << c.arguments[0] << ": " << error;
            EXPECT_TRUE(c.check(line->options)) << c.arguments[0];
        } else {
            EXPECT_FALSE(line) << c.arguments[0];
        }
    }
    // And no option in the help text that the parser does not know.
    // (Each help line that starts with two spaces and "--" names one.)
    for (std::size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
        // Skips the newline and the two spaces. For "\n  --port N" with the newline at 0, begin is
        // 3, the scan for the end starts at 5 behind the dashes, and end is 9, which gives
        // "--port". The minimum covers a name that runs to the end of the text, where the search
        // returns npos.
        const std::size_t begin = at + 3;
        const std::size_t end = std::min(help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", begin + 2), help.size());
        // Nothing but dashes was found, so the line names no option.
        if (end == begin + 2) continue;
        const std::string option = help.substr(begin, end - begin);
        EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.arguments[0] == option; }))
            << option;
    }
}

TEST(CommandLineTest, RefusesBadValues) {
    // Covers options at the end without their value, a port above 65535, digits followed by a
    // letter, a fault rule without an action, a body limit that is a valid number but too small,
    // and an unknown option.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{"--port"},
                                                                                           {"--port", "70000"},
                                                                                           {"--port", "8x"},
                                                                                           {"--fault", "route=a"},
                                                                                           {"--max-body-bytes", "10"},
                                                                                           {"--bogus"},
                                                                                           {"--fixture"}}) {
        std::string error;
        EXPECT_FALSE(parseCommandLine(arguments, &error)) << arguments[0];
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace devserver
