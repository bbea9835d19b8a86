// Address building, cookie scoping, the storage's completion document and the
// readers of the upload API's replies: everything that needs no server.

#include <gtest/gtest.h>

#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/ServerUrl.h"
#include "brivarod/Networking/Services/ContentStore.h"
#include "brivarod/Networking/Services/UploadApiBodies.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "brivarod/Networking/UrlSession.h"

namespace brivarod {
namespace {

// Each row gives the parts of an address and the exact result, where nullopt means that
// makeServerUrl refuses them.
TEST(ServerUrl, BuildsHttpsAddressesAndRefusesMalformedParts) {
    struct Case {
        std::string hostname, path;
        QueryParameters parameters;
        std::optional<std::string> expected;
    };
    // The host may hold only a name or bracketed address and an optional port; a scheme, a path or
    // user information in it is refused, so it cannot change the rest of the address. Ports 0 and
    // 65536 lie just outside the valid range of 1 to 65535. A path must begin with a slash and is
    // percent-encoded as UTF-8, so "ü" becomes %C3%BC.
    const Case cases[] = {
        {"upload.example.com",
         "/Brivaro/api/v1.0-beta/upload/initiate",
         {},
         "https://upload.example.com/Brivaro/api/v1.0-beta/upload/initiate"},
        {"upload.example.com",
         "/Brivaro/api/v1.0-beta/upload/SignedUrls",
         {{"include", "complete"}},
         "https://upload.example.com/Brivaro/api/v1.0-beta/upload/SignedUrls?include=complete"},
        {"127.0.0.1:8443", "/a", {}, "https://127.0.0.1:8443/a"},
        {"[::1]:8443", "/a", {}, "https://[::1]:8443/a"},
        // Items in the given order; "&", "=", "+" and spaces never split or add an item.
        {"h.example", "/p", {{"b", "2"}, {"a", "x&y=z+ w"}}, "https://h.example/p?b=2&a=x%26y%3Dz%2B%20w"},
        {"h.example", "/a b/ü", {}, "https://h.example/a%20b/%C3%BC"},
        // Refused.
        {"", "/a", {}, std::nullopt},
        {"h.example", "a", {}, std::nullopt},
        {"h.example", "", {}, std::nullopt},
        {"https://h.example", "/a", {}, std::nullopt},
        {"h.example/evil", "/a", {}, std::nullopt},
        {"user@h.example", "/a", {}, std::nullopt},
        {"h.example:", "/a", {}, std::nullopt},
        {"h.example:0", "/a", {}, std::nullopt},
        {"h.example:65536", "/a", {}, std::nullopt},
        {"h.example:80:81", "/a", {}, std::nullopt},
        {"h..example", "/a", {}, std::nullopt},
        {"-h.example", "/a", {}, std::nullopt},
        {"h example", "/a", {}, std::nullopt},
        {"[::1", "/a", {}, std::nullopt},
        {"[zz]", "/a", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(makeServerUrl(c.hostname, c.path, c.parameters), c.expected) << c.hostname << " " << c.path;
}

// The colons inside brackets belong to the IPv6 address, so "[::1]:8443" loses both its port and
// its brackets. A malformed host gives nullopt and not a partly cleaned name.
TEST(ServerUrl, HostWithoutPortIsTheCookieDomain) {
    EXPECT_EQ(hostWithoutPort("127.0.0.1:8443"), "127.0.0.1");
    EXPECT_EQ(hostWithoutPort("upload.example.com"), "upload.example.com");
    EXPECT_EQ(hostWithoutPort("[::1]:8443"), "::1");
    EXPECT_EQ(hostWithoutPort("bad host"), std::nullopt);
}

// An empty list still prints a colon, "[:]". Items keep the order given, so "include" stays ahead
// of "a".
TEST(NetworkClientText, ParametersAreDescribedAsAMap) {
    EXPECT_EQ(NetworkClient::describeParameters({}), "[:]");
    EXPECT_EQ(NetworkClient::describeParameters({{"include", "complete"}, {"a", "b"}}),
              "[\"include\": \"complete\", \"a\": \"b\"]");
}

TEST(CookieStorage, SendsTheSignInCookieOnlyOverHttpsToItsOwnHost) {
    CookieStorage storage;
    // The capitals in the domain are deliberate: host names compare without regard to case, on the
    // cookie's side as well as in the address.
    storage.setCookie({".ASPXAUTH", "token-1", "Upload.Example.com", "/", true});
    struct Case {
        std::string url;
        std::optional<std::string> header;
    };
    // The host must match as a whole. A subdomain, the parent domain and a longer name that merely
    // begins with the cookie's domain all get nothing, and neither does plain http or text that is
    // no address.
    const Case cases[] = {
        {"https://upload.example.com/Brivaro/api", ".ASPXAUTH=token-1"},
        // Cookies ignore ports: a server on another port of the same host gets it.
        {"https://upload.example.com:8443/x?y=1", ".ASPXAUTH=token-1"},
        {"https://UPLOAD.example.com/", ".ASPXAUTH=token-1"},
        {"http://upload.example.com/Brivaro/api", std::nullopt},
        {"https://store.example.com/bucket/key", std::nullopt},
        {"https://evil.upload.example.com/", std::nullopt},
        {"https://upload.example.com.evil/", std::nullopt},
        {"https://example.com/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(storage.cookieHeaderFor(c.url), c.header) << c.url;

    // Setting it again replaces the value instead of adding a second cookie.
    storage.setCookie({".ASPXAUTH", "token-2", "upload.example.com", "/", true});
    // The domain is spelled in lower case this time and still names the same cookie. Had it been
    // added as a second one, the header would hold both tokens.
    EXPECT_EQ(storage.cookieHeaderFor("https://upload.example.com/"), ".ASPXAUTH=token-2");
}

// A cookie path matches itself and whatever lies below it, but only at a slash: "/api" covers
// "/api/x" and not "/apix". Cookies that match together share one header, separated by "; ".
TEST(CookieStorage, HonoursTheCookiePath) {
    CookieStorage storage;
    storage.setCookie({"a", "1", "h.example", "/api", true});
    storage.setCookie({"b", "2", "h.example", "/", true});
    EXPECT_EQ(storage.cookieHeaderFor("https://h.example/api/x"), "a=1; b=2");
    EXPECT_EQ(storage.cookieHeaderFor("https://h.example/api"), "a=1; b=2");
    EXPECT_EQ(storage.cookieHeaderFor("https://h.example/apix"), "b=2");
    EXPECT_EQ(storage.cookieHeaderFor("https://h.example/"), "b=2");
}

// Parts 2, 1 and 10 are in neither numeric nor text order, so any sorting inside
// completionDocument would fail here. Ordering is left to the caller. There is no line break after
// the closing tag.
TEST(CompletionDocument, ListsTheTagsInTheGivenOrder) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
        "<Part><ETag>e2</ETag><PartNumber>2</PartNumber></Part>\n"
        "<Part><ETag>e1</ETag><PartNumber>1</PartNumber></Part>\n"
        "<Part><ETag>9b2cf535f27731c974343645a3985328</ETag><PartNumber>10</PartNumber></Part>\n"
        "</CompleteMultipartUpload>";
    EXPECT_EQ(ContentStore::completionDocument({{"e2", 2}, {"e1", 1}, {"9b2cf535f27731c974343645a3985328", 10}}),
              expected);
}

// The part lines behave like a list joined by line breaks between the opening and closing tags, so
// an empty list still leaves its own empty line.
TEST(CompletionDocument, OfNoPartsHoldsOneEmptyLine) {
    EXPECT_EQ(ContentStore::completionDocument({}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
              "\n"
              "</CompleteMultipartUpload>");
}

// The sort is numeric: 10 and 9 give "9,10", where sorting as text would give "10,9". An empty
// list gives empty text without a comma.
TEST(ChunkIndexes, AreSortedDecimalAndKeepDuplicates) {
    EXPECT_EQ(UploadService::chunkIndexes({3, 1, 2, 2}), "1,2,2,3");
    EXPECT_EQ(UploadService::chunkIndexes({}), "");
    EXPECT_EQ(UploadService::chunkIndexes({10, 9}), "9,10");
    EXPECT_EQ(UploadService::chunkIndexes({7}), "7");
}

// A JSON object to be spliced in as a value, not a bare address. The tests below compare against
// its Url, so their expected text has to change along with it.
const char* const kSignedUrl =
    R"({"Url":"https://store.example/b/k?X-Amz-Signature=abc","HttpMethod":{"Method":"PUT"},"Expiration":"2027-01-01T01:00:00Z"})";

// Builds a reply with a valid FileID and SignedUrl, so a case spells out only the members it
// varies. The comma is added only when there are members; a trailing one would make the JSON
// invalid and hide the fault the case is about.
std::string initiateReply(const std::string& members) {
    return std::string(R"({"FileID":"F1","SignedUrl":)") + kSignedUrl + (members.empty() ? "" : "," + members) + "}";
}

TEST(InitiateReply, ChoosesTheUploadMethod) {
    struct Case {
        const char* name;
        std::string body;
        // Empty when the reader must refuse the reply.
        std::optional<UploadMethod> expected;
    };
    const std::string url = "https://store.example/b/k?X-Amz-Signature=abc";
    // A ContentStoreUploadID given as text selects resuming whatever the flag says, null counts as
    // absent, and another type refuses the reply. The flag has no default: missing or given as
    // text, it is refused. SignedUrl is required even for a resume, although ResumeMultipartUpload
    // carries no address.
    const Case cases[] = {
        {"direct", initiateReply(R"("UseMultiPartUpload":false)"), DirectUpload{"F1", url}},
        {"multipart", initiateReply(R"("UseMultiPartUpload":true)"), MultipartUpload{"F1", url}},
        {"a store upload id wins over the flag",
         initiateReply(R"("UseMultiPartUpload":false,"ContentStoreUploadID":"U9")"), ResumeMultipartUpload{"F1", "U9"}},
        {"null store upload id", initiateReply(R"("UseMultiPartUpload":true,"ContentStoreUploadID":null)"),
         MultipartUpload{"F1", url}},
        {"unknown members are ignored", initiateReply(R"("UseMultiPartUpload":false,"Extra":[1])"),
         DirectUpload{"F1", url}},
        {"store upload id of the wrong type", initiateReply(R"("UseMultiPartUpload":false,"ContentStoreUploadID":5)"),
         std::nullopt},
        {"flag missing", initiateReply(""), std::nullopt},
        {"flag as text", initiateReply(R"("UseMultiPartUpload":"false")"), std::nullopt},
        {"no SignedUrl, even when resuming", R"({"FileID":"F1","UseMultiPartUpload":true,"ContentStoreUploadID":"U9"})",
         std::nullopt},
        {"Url that is no URL",
         R"({"FileID":"F1","UseMultiPartUpload":false,"SignedUrl":{"Url":"not a url","HttpMethod":{"Method":"PUT"},"Expiration":"x"}})",
         std::nullopt},
        {"Url of another scheme",
         R"({"FileID":"F1","UseMultiPartUpload":false,"SignedUrl":{"Url":"file:///etc/passwd","HttpMethod":{"Method":"PUT"},"Expiration":"x"}})",
         std::nullopt},
        {"HttpMethod without Method",
         R"({"FileID":"F1","UseMultiPartUpload":false,"SignedUrl":{"Url":"https://s/k","HttpMethod":{},"Expiration":"x"}})",
         std::nullopt},
        {"no Expiration",
         R"({"FileID":"F1","UseMultiPartUpload":false,"SignedUrl":{"Url":"https://s/k","HttpMethod":{"Method":"PUT"}}})",
         std::nullopt},
        {"no FileID", std::string(R"({"UseMultiPartUpload":false,"SignedUrl":)") + kSignedUrl + "}", std::nullopt},
        {"not JSON", "<html>", std::nullopt},
        {"an array", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<UploadMethod> method = api::readInitiateUploadResponse(c.body, &error);
        // Stops at the first case where one side is empty, so below this line method and
        // c.expected are both set or both empty.
        ASSERT_EQ(method.has_value(), c.expected.has_value()) << c.name << ": " << error;
        if (!method) {
            // A refusal must also say why. The loop then moves on, since there is no value to
            // compare.
            EXPECT_FALSE(error.empty()) << c.name;
            continue;
        }
        // Equal indexes mean both variants hold the same alternative, so the std::get inside the
        // visitor cannot throw.
        ASSERT_EQ(method->index(), c.expected->index()) << c.name;
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                const T& want = std::get<T>(*c.expected);
                EXPECT_EQ(got.fileIdentifier, want.fileIdentifier) << c.name;
                // The choice has to be made at compile time: the resume type is compared by its
                // store upload ID and the others by signedUrl, and a plain if would compile both
                // branches for every type.
                if constexpr (std::is_same_v<T, ResumeMultipartUpload>)
                    EXPECT_EQ(got.contentStoreUploadId, want.contentStoreUploadId) << c.name;
                else
                    EXPECT_EQ(got.signedUrl, want.signedUrl) << c.name;
            },
            *method);
    }
}

// The entries come as 3 then 1 and must stay so. Callers therefore have to use each entry's index
// and not its position as the part number.
TEST(PartUrlsReply, KeepsEveryEntryInTheOrderGiven) {
    std::string error;
    // The std::string around the first literal is needed, because two character pointers cannot be
    // added with +.
    auto response = api::readPartUrlsResponse(std::string(R"({"UploadPartUrls":[{"Index":3,"UploadPartUrl":)") +
                                                  kSignedUrl + R"(},{"Index":1,"UploadPartUrl":)" + kSignedUrl + "}]}",
                                              &error);
    ASSERT_TRUE(response) << error;
    ASSERT_EQ(response->uploadPartUrls.size(), 2u);
    EXPECT_EQ(response->uploadPartUrls[0].index, 3);
    EXPECT_EQ(response->uploadPartUrls[1].index, 1);
    EXPECT_EQ(response->uploadPartUrls[1].uploadPartUrl.url, "https://store.example/b/k?X-Amz-Signature=abc");
    EXPECT_EQ(response->uploadPartUrls[1].uploadPartUrl.method, "PUT");

    // An empty list is a valid reply, unlike a list of the wrong type further down.
    EXPECT_TRUE(api::readPartUrlsResponse(R"({"UploadPartUrls":[]})", &error));
    // A fractional index is refused and not cut down to 1. The cases after it refuse an index
    // given as text, an entry without its address, and an object where the array belongs.
    EXPECT_FALSE(api::readPartUrlsResponse(
        R"({"UploadPartUrls":[{"Index":1.5,"UploadPartUrl":)" + std::string(kSignedUrl) + "}]}", &error));
    EXPECT_FALSE(api::readPartUrlsResponse(
        R"({"UploadPartUrls":[{"Index":"1","UploadPartUrl":)" + std::string(kSignedUrl) + "}]}", &error));
    EXPECT_FALSE(api::readPartUrlsResponse(R"({"UploadPartUrls":[{"Index":1}]})", &error));
    EXPECT_FALSE(api::readPartUrlsResponse(R"({"UploadPartUrls":{}})", &error));
}

TEST(ErrorReply, NeedsCodeMessageAndSuccess) {
    std::string error;
    auto decoded = api::readErrorResponse(
        R"({"Error":{"ErrorCode":"UploadNotFound","Message":"gone","Success":false,"ErrorSource":"UploadApi"}})",
        &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->code, UploadServiceError::Code::uploadNotFound);
    EXPECT_EQ(decoded->message, "gone");
    EXPECT_EQ(decoded->errorSource, "UploadApi");

    // Codes are compared with regard to case. One that is not recognised still decodes: code
    // becomes unknown and unknownCode keeps the text as sent. This reply also has no ErrorSource,
    // which shows that the member is optional.
    auto lowerCase =
        api::readErrorResponse(R"({"Error":{"ErrorCode":"uploadnotfound","Message":"m","Success":false}})", &error);
    ASSERT_TRUE(lowerCase);
    EXPECT_EQ(lowerCase->code, UploadServiceError::Code::unknown);
    EXPECT_EQ(lowerCase->unknownCode, "uploadnotfound");

    // The same error without Success is refused, as is an Error that is text instead of an object,
    // or no Error at all.
    EXPECT_FALSE(api::readErrorResponse(R"({"Error":{"ErrorCode":"UploadNotFound","Message":"m"}})", &error));
    EXPECT_FALSE(api::readErrorResponse(R"({"Error":"UploadNotFound"})", &error));
    EXPECT_FALSE(api::readErrorResponse(R"({})", &error));
}

}  // namespace
}  // namespace brivarod
