// The tree brivarod_status prints, byte for byte. The expected texts are
// written by hand from the tool's printing rules, not taken from its output.

#include <sstream>

#include <gtest/gtest.h>

#include "brivarod_status/StatusPrinter.h"

namespace brivarod_status {
namespace {

// Feeds hand-built status replies to StatusPrinter::print and compares the complete text it
// writes. A reply is a tree of maps and lists: it holds recordings, a recording holds files and a
// file holds parts, with the leaf values given as text. The tests go from replies that print
// nothing, through full trees with errors at several levels, to malformed lists that cut the
// output short. Because printed() collects the output in a string stream, a comparison also covers
// spaces and line ends, and the tests share no state.
std::string printed(const QVariantMap& reply) {
    std::ostringstream out;
    StatusPrinter::print(reply, out);
    return out.str();
}

// Wraps a list as the reply's "recordings" entry. A test that also needs an error on the reply
// itself inserts that key afterwards.
QVariantMap recordingsOf(QVariantList recordings) { return {{"recordings", recordings}}; }

// Builds a part with no transfer running: "hasDataTask" is the text "false" and "dataTaskState" is
// left out, which the tree shows as "Data Task: false, State: none". Counts and percentages are
// text too and are printed as they come. The "path" entry leaves no trace in the expected part
// lines.
QVariantMap part(const char* number, const char* state, const char* bytes, const char* percent) {
    return {{"number", number},      {"path", "/r/talk.mp4"},      {"state", state},
            {"bytesWritten", bytes}, {"percentComplete", percent}, {"hasDataTask", "false"}};
}

TEST(StatusPrinter, PrintsNothingWithoutRecordings) {
    EXPECT_EQ(printed({}), "");
    EXPECT_EQ(printed(recordingsOf({})), "");
    // A "recordings" value of the wrong type is treated like a missing one: no line comes out, not
    // even an error line.
    EXPECT_EQ(printed({{"recordings", "not a list"}}), "");
    // One element that is not a dictionary empties the whole output, even though the recording "A"
    // before it is valid. A printer that checked elements while printing them would already have
    // written the lines of "A".
    EXPECT_EQ(printed(recordingsOf({QVariantMap{{"guid", "A"}}, "not a dictionary"})), "");
}

TEST(StatusPrinter, TheDaemonsOwnErrorComesFirst) {
    // The recording has an empty file list, so its lines end after the state and the expected text
    // stays short.
    QVariantMap reply = recordingsOf({QVariantMap{
        {"guid", "A"}, {"sessionId", "S"}, {"deliveryId", "D"}, {"state", "initial"}, {"files", QVariantList()}}});
    // The error sits on the reply, beside "recordings", and not inside a recording. It is printed
    // before the first recording, whereas a recording's own error follows its state line.
    reply.insert("error", "Could not save daemon state to file: /a/state.json, error: No space left on device");
    EXPECT_EQ(printed(reply),
              "Error: Could not save daemon state to file: /a/state.json, error: No space left on device\n"
              "Recording: A, Session: S, deliveryId: D\n"
              "State: initial\n");
    // The error does not depend on there being recordings: with an empty list its line is the
    // whole output.
    EXPECT_EQ(printed({{"error", "Could not save daemon state to file: /a/state.json, error: x"},
                       {"recordings", QVariantList()}}),
              "Error: Could not save daemon state to file: /a/state.json, error: x\n");
}

// The three recordings a daemon holds after a direct upload, a multipart
// upload under way and a failed recording.
TEST(StatusPrinter, DirectMultipartAndFailedRecordings) {
    // A file uploaded in one piece still carries a "parts" entry, an empty list. The entry is
    // needed: a file without it ends the output, as MalformedFilesOrPartsEndTheOutputForGood
    // shows.
    QVariantMap direct{
        {"guid", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"sessionId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
        {"deliveryId", "16FD2706-8BAF-433B-82EB-8C7FADA847DA"},
        {"state", "uploaded"},
        {"files", QVariantList{QVariantMap{{"path", "/r1/audio.aac"},
                                           {"state", "uploaded"},
                                           {"bytesWritten", "1234"},
                                           {"percentComplete", "100.00"},
                                           {"hasDataTask", "false"},
                                           {"parts", QVariantList{}}}}},
    };
    // The numbers agree with each other: parts 1 and 2 give 5242880 + 2097152 = 7340032 bytes,
    // which is 58.33 % of 12582912, and part 2 is at 2097152 / 5242880 = 40 %. The printer repeats
    // the texts, so a wrong figure here would show up unchanged in the tree. The first file has
    // parts and is not the last one, the second is last and has none, which gives both file
    // prefixes in one recording.
    QVariantMap multipart{
        {"guid", "A1000000-0000-4000-8000-000000000001"},
        {"sessionId", "A2000000-0000-4000-8000-000000000002"},
        {"deliveryId", "A3000000-0000-4000-8000-000000000003"},
        {"state", "uploading"},
        {"files", QVariantList{QVariantMap{{"path", "/r2/talk.mp4"},
                                           {"state", "uploadingParts"},
                                           {"bytesWritten", "7340032"},
                                           {"percentComplete", "58.33"},
                                           {"hasDataTask", "false"},
                                           {"parts", QVariantList{part("1", "uploaded", "5242880", "100.00"),
                                                                  QVariantMap{{"number", "2"},
                                                                              {"state", "uploading"},
                                                                              {"bytesWritten", "2097152"},
                                                                              {"percentComplete", "40.00"},
                                                                              {"hasDataTask", "true"},
                                                                              {"dataTaskState", "running"}},
                                                                  part("3", "initial", "0", "0.00")}}},
                               QVariantMap{{"path", "/r2/screen.mp4"},
                                           {"state", "initial"},
                                           {"bytesWritten", "0"},
                                           {"percentComplete", "0.00"},
                                           {"hasDataTask", "false"},
                                           {"parts", QVariantList{}}}}},
    };
    // The same error text stands at the recording, the file and the part, so the expected tree has
    // to show it three times, at three different indents.
    QVariantMap failed{
        {"guid", "B1000000-0000-4000-8000-000000000001"},
        {"sessionId", "B2000000-0000-4000-8000-000000000002"},
        {"deliveryId", "B3000000-0000-4000-8000-000000000003"},
        {"state", "failed"},
        {"error", "Access Denied"},
        {"files", QVariantList{QVariantMap{{"path", "/r3/talk.mp4"},
                                           {"state", "failed"},
                                           {"bytesWritten", "0"},
                                           {"percentComplete", "0.00"},
                                           {"hasDataTask", "false"},
                                           {"error", "Access Denied"},
                                           {"parts", QVariantList{QVariantMap{{"number", "1"},
                                                                              {"state", "failed"},
                                                                              {"bytesWritten", "0"},
                                                                              {"percentComplete", "0.00"},
                                                                              {"hasDataTask", "false"},
                                                                              {"error", "Access Denied"}}}}}}},
    };

    // A file that is not the last has its detail lines behind a bar and three spaces; the last
    // file has a bar and four. Part branches start with a bar and three spaces under either kind
    // of file. Details of a part that is not the last add a second bar and three spaces, those of
    // the last part add four spaces instead, so they stand seven spaces after the bar. A file's
    // error comes after its data task line and before its parts.
    const std::string expected =
        "Recording: 0F8FAD5B-D9CB-469F-A165-70867728950E, Session: 7C9E6679-7425-40DE-944B-E07FC1F90AE7, "
        "deliveryId: 16FD2706-8BAF-433B-82EB-8C7FADA847DA\n"
        "State: uploaded\n"
        "\u2514\u2500\u2500 File: /r1/audio.aac\n"
        "\u2502    State: uploaded\n"
        "\u2502    Progress: 1234 bytes written (100.00%)\n"
        "\u2502    Data Task: false, State: none\n"
        "Recording: A1000000-0000-4000-8000-000000000001, Session: A2000000-0000-4000-8000-000000000002, "
        "deliveryId: A3000000-0000-4000-8000-000000000003\n"
        "State: uploading\n"
        "\u251c\u2500\u2500 File: /r2/talk.mp4\n"
        "\u2502   State: uploadingParts\n"
        "\u2502   Progress: 7340032 bytes written (58.33%)\n"
        "\u2502   Data Task: false, State: none\n"
        "\u2502   \u251c\u2500\u2500 Part: 1\n"
        "\u2502   \u2502   State: uploaded\n"
        "\u2502   \u2502   Progress: 5242880 bytes written (100.00%)\n"
        "\u2502   \u2502   Data Task: false, State: none\n"
        "\u2502   \u251c\u2500\u2500 Part: 2\n"
        "\u2502   \u2502   State: uploading\n"
        "\u2502   \u2502   Progress: 2097152 bytes written (40.00%)\n"
        "\u2502   \u2502   Data Task: true, State: running\n"
        "\u2502   \u2514\u2500\u2500 Part: 3\n"
        "\u2502       State: initial\n"
        "\u2502       Progress: 0 bytes written (0.00%)\n"
        "\u2502       Data Task: false, State: none\n"
        "\u2514\u2500\u2500 File: /r2/screen.mp4\n"
        "\u2502    State: initial\n"
        "\u2502    Progress: 0 bytes written (0.00%)\n"
        "\u2502    Data Task: false, State: none\n"
        "Recording: B1000000-0000-4000-8000-000000000001, Session: B2000000-0000-4000-8000-000000000002, "
        "deliveryId: B3000000-0000-4000-8000-000000000003\n"
        "State: failed\n"
        "Error: Access Denied\n"
        "\u2514\u2500\u2500 File: /r3/talk.mp4\n"
        "\u2502    State: failed\n"
        "\u2502    Progress: 0 bytes written (0.00%)\n"
        "\u2502    Data Task: false, State: none\n"
        "\u2502    Error: Access Denied\n"
        "\u2502   \u2514\u2500\u2500 Part: 1\n"
        "\u2502       State: failed\n"
        "\u2502       Progress: 0 bytes written (0.00%)\n"
        "\u2502       Data Task: false, State: none\n"
        "\u2502       Error: Access Denied\n";
    // The recordings follow one another with no blank line or separator, in the order of the list.
    EXPECT_EQ(printed(recordingsOf({direct, multipart, failed})), expected);
}

// Written byte for byte from the printing rules, with the box-drawing
// characters as their UTF-8 bytes: U+251C, U+2514, U+2500 and U+2502.
// Errors at every level, on a file and parts that are not the last ones,
// and a missing leaf at each level.
TEST(StatusPrinter, ErrorLinesTakeTheIndentOfTheirPlaceInTheTree) {
    const std::string tee = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";     // "├── "
    const std::string corner = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";  // "└── "
    const std::string bar = "\xE2\x94\x82";                              // "│"

    // A part that failed while its task was still being cancelled: the task state is printed
    // although the part's own state is already "failed".
    QVariantMap firstPart{{"number", "1"},
                          {"state", "failed"},
                          {"bytesWritten", "0"},
                          {"percentComplete", "0.00"},
                          {"hasDataTask", "true"},
                          {"dataTaskState", "canceling"},
                          {"error", "Request timed out"}};
    // "bytesWritten" and "hasDataTask" are missing here. The first is printed as "none" and the
    // second as "false", so the two kinds of leaf have different fallbacks.
    QVariantMap lastPart{{"number", "2"}, {"state", "failed"}, {"percentComplete", "0.00"}, {"error", "Access Denied"}};
    // An error on a file with another file after it: its line takes the bar and three spaces,
    // where the failed file in the test above, being the last, has four.
    QVariantMap firstFile{{"path", "/home/u/Recordings/R1/screen.mp4"},
                          {"state", "failed"},
                          {"bytesWritten", "10485760"},
                          {"percentComplete", "12.50"},
                          {"hasDataTask", "false"},
                          {"error", "Access Denied"},
                          {"parts", QVariantList{firstPart, lastPart}}};
    // Without a "path" the file still gets its branch and its detail lines, headed "File: none".
    QVariantMap lastFile{{"state", "uploaded"},
                         {"bytesWritten", "42"},
                         {"percentComplete", "100.00"},
                         {"hasDataTask", "false"},
                         {"parts", QVariantList{}}};
    // The "sessionId" is left out, so the heading has to say "Session: none" and still go on to
    // the delivery.
    QVariantMap recording{{"guid", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                          {"deliveryId", "D"},
                          {"state", "failed"},
                          {"error", "Access Denied"},
                          {"files", QVariantList{firstFile, lastFile}}};

    // The text is joined from the byte strings above, and the literal at the start is added to a
    // std::string, which makes the chain valid. Part 1 has its details behind two bars, part 2
    // behind one bar and seven spaces, and in both the error is the last line.
    const std::string expected =
        "Recording: 6F9619FF-8B86-D011-B42D-00C04FC964FF, Session: none, deliveryId: D\n"
        "State: failed\n"
        "Error: Access Denied\n" +
        tee + "File: /home/u/Recordings/R1/screen.mp4\n" + bar + "   State: failed\n" + bar +
        "   Progress: 10485760 bytes written (12.50%)\n" + bar + "   Data Task: false, State: none\n" + bar +
        "   Error: Access Denied\n" + bar + "   " + tee + "Part: 1\n" + bar + "   " + bar + "   State: failed\n" + bar +
        "   " + bar + "   Progress: 0 bytes written (0.00%)\n" + bar + "   " + bar +
        "   Data Task: true, State: canceling\n" + bar + "   " + bar + "   Error: Request timed out\n" + bar + "   " +
        corner + "Part: 2\n" + bar + "       State: failed\n" + bar + "       Progress: none bytes written (0.00%)\n" +
        bar + "       Data Task: false, State: none\n" + bar + "       Error: Access Denied\n" + corner +
        "File: none\n" + bar + "    State: uploaded\n" + bar + "    Progress: 42 bytes written (100.00%)\n" + bar +
        "    Data Task: false, State: none\n";
    EXPECT_EQ(printed(recordingsOf({recording})), expected);
}

TEST(StatusPrinter, LastFilesPartsKeepThePartPrefixes) {
    // Two files of two parts each: the part prefixes do not depend on
    // whether their file is the last one.
    auto file = [](const char* path) {
        // Apart from the path and the part numbers all leaves are missing, so the lines differ in
        // their prefixes and little else. "parts" has to be there, or the output would end after
        // the first file.
        return QVariantMap{{"path", path},
                           {"parts", QVariantList{QVariantMap{{"number", "1"}}, QVariantMap{{"number", "2"}}}}};
    };
    // This one block is used under both files, so the test fails as soon as the last file's parts
    // get an indent of their own. A missing percentage keeps its sign and brackets: "(none%)".
    const std::string filePartLines =
        "\u2502   \u251c\u2500\u2500 Part: 1\n"
        "\u2502   \u2502   State: none\n"
        "\u2502   \u2502   Progress: none bytes written (none%)\n"
        "\u2502   \u2502   Data Task: false, State: none\n"
        "\u2502   \u2514\u2500\u2500 Part: 2\n"
        "\u2502       State: none\n"
        "\u2502       Progress: none bytes written (none%)\n"
        "\u2502       Data Task: false, State: none\n";
    // The two files differ in their branch character and in the detail indent, three spaces after
    // the bar for /a and four for /b, while the part lines below them are identical.
    const std::string expected =
        "Recording: none, Session: none, deliveryId: none\n"
        "State: none\n"
        "\u251c\u2500\u2500 File: /a\n"
        "\u2502   State: none\n"
        "\u2502   Progress: none bytes written (none%)\n"
        "\u2502   Data Task: false, State: none\n" +
        filePartLines +
        "\u2514\u2500\u2500 File: /b\n"
        "\u2502    State: none\n"
        "\u2502    Progress: none bytes written (none%)\n"
        "\u2502    Data Task: false, State: none\n" +
        filePartLines;
    EXPECT_EQ(printed(recordingsOf({QVariantMap{{"files", QVariantList{file("/a"), file("/b")}}}})), expected);
}

TEST(StatusPrinter, MalformedFilesOrPartsEndTheOutputForGood) {
    // Placed after the recording under test in all the cases. Whether its two lines appear tells
    // if the printer went on or stopped for good.
    QVariantMap next{
        {"guid", "NEXT"}, {"sessionId", "S"}, {"deliveryId", "D"}, {"state", "initial"}, {"files", QVariantList{}}};
    const std::string nextLines = "Recording: NEXT, Session: S, deliveryId: D\nState: initial\n";

    struct Case {
        const char* name;
        QVariantMap recording;
        std::string expected;
    };
    // How much is printed depends on where the fault is. A bad file list is found before any file
    // line, so the valid "/a" in front of "x" is not shown. Missing parts are found after the
    // file's own lines, so "/a" is shown but "/b" and the next recording are not. That last case
    // also has a task state without "hasDataTask", and prints "false" beside "suspended".
    const Case cases[] = {
        {"empty files go on",
         {{"guid", "G"}, {"state", "paused"}, {"files", QVariantList{}}},
         "Recording: G, Session: none, deliveryId: none\nState: paused\n" + nextLines},
        {"no files stop",
         {{"guid", "G"}, {"state", "paused"}},
         "Recording: G, Session: none, deliveryId: none\nState: paused\n"},
        {"files not a list stop",
         {{"guid", "G"}, {"state", "paused"}, {"files", "x"}},
         "Recording: G, Session: none, deliveryId: none\nState: paused\n"},
        {"a file that is not a dictionary stops",
         {{"guid", "G"}, {"state", "paused"}, {"files", QVariantList{QVariantMap{{"path", "/a"}}, "x"}}},
         "Recording: G, Session: none, deliveryId: none\nState: paused\n"},
        {"a file without parts stops after its lines",
         {{"guid", "G"},
          {"state", "uploading"},
          {"files", QVariantList{QVariantMap{{"path", "/a"},
                                             {"state", "initial"},
                                             {"bytesWritten", "0"},
                                             {"percentComplete", "0.00"},
                                             {"dataTaskState", "suspended"}},
                                 QVariantMap{{"path", "/b"}, {"parts", QVariantList{}}}}}},
         "Recording: G, Session: none, deliveryId: none\nState: uploading\n"
         "\u251c\u2500\u2500 File: /a\n"
         "\u2502   State: initial\n"
         "\u2502   Progress: 0 bytes written (0.00%)\n"
         "\u2502   Data Task: false, State: suspended\n"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since all the cases fail at the same source
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed(recordingsOf({c.recording, next})), c.expected);
    }
}

}  // namespace
}  // namespace brivarod_status
