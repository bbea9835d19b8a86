// The part record: its text form and its keyed form in the state files.

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "brivarod/Part.h"
#include "tests/brivarod/support/CompactJson.h"

namespace brivarod {
namespace {

// Text that fails to parse gives a null document, and object() turns that into an empty object, so
// a typo in a case's JSON shows up as a missing key.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }
using brivarod::test::compact;

TEST(Part, DescribesItself) {
    const Part part{"/tmp/a.mp4", 2, 5242880, 5242880};
    EXPECT_EQ(part.description(), "part: 2, of file: /tmp/a.mp4 (offset: 5242880 size: 5242880)");
}

TEST(Part, EncodesWithSortedKeysAndExactLargeNumbers) {
    // 5368709120 is 5 GiB and 4294967297 is 2^32 + 1, so a 32-bit field would cut off both, and
    // the encoded text has to show them as plain digits.
    const Part part{"/r/big.mp4", 1025, 5368709120ULL, 4294967297ULL};
    EXPECT_EQ(compact(part.encode()), R"({"number":1025,"offset":5368709120,"path":"/r/big.mp4","size":4294967297})");
}

TEST(Part, ReadsBackNumbersAboveFourGibibytesUnchanged) {
    const Part part{"/r/big.mp4", 3, 9007199254740993ULL, 4294967296ULL};  // 2^53 + 1 needs 64-bit integers
    // The form goes through text, because handing the object straight back to decode would leave
    // the JSON number parser untested.
    const auto text = QJsonDocument(part.encode()).toJson();
    std::string error;
    const auto back = Part::decode(QJsonDocument::fromJson(text).object(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, part);
}

TEST(Part, RefusesMissingKeysAndWrongKinds) {
    // Each form has one damaged or absent key, so the expected message can name exactly that key.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"number":1,"offset":0,"path":"/a"})", "Missing key \"size\""},
        {R"({"number":1,"offset":0,"size":1})", "Missing key \"path\""},
        {R"({"number":"1","offset":0,"path":"/a","size":1})", "Wrong type for key \"number\""},
        {R"({"number":1,"offset":-5,"path":"/a","size":1})", "Wrong type for key \"offset\""},
        {R"({"number":1,"offset":0.5,"path":"/a","size":1})", "Wrong type for key \"offset\""},
        {R"({"number":1,"offset":0,"path":7,"size":1})", "Wrong type for key \"path\""},
        {R"({"number":1,"offset":0,"path":"/a","size":null})", "Wrong type for key \"size\""},
    };
    for (const auto& c : cases) {
        // A fresh string per case keeps an earlier message from satisfying this comparison.
        std::string error;
        EXPECT_FALSE(Part::decode(parse(c.json), &error)) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
}

}  // namespace
}  // namespace brivarod
