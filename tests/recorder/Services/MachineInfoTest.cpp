/*
 * Checks how a machine's identity is derived and written out. A serial text and a MAC address are
 * hashed into the id, and the MAC itself is found by way of the routing table and the address file
 * of the interface it names. The readers take their paths as arguments, so the tests give them
 * files in a temporary directory instead of the system's own. Only the last test asks the real
 * machine, and so it expects no particular values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recorder/Services/MachineInfo.h"
#include "tests/support/TestFiles.h"

using namespace brivaro;

namespace {

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before the code under test reads it. An existing file is replaced.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The column line of Linux's /proc/net/route, with tabs between the fields. A table of this line
// alone stands for a machine without routes.
const char* const kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

}  // namespace

TEST(MachineInfo, TheIdIsBase64OfTheSha1OfSerialAndMac) {
    // Digests made with openssl dgst -sha1 -binary | base64 from the source texts.
    struct Case {
        const char* name;
        std::optional<std::string> serial;
        std::optional<std::string> mac;
        std::optional<std::string> id;
    };
    // Either input alone still gives an id, and a different one from both together. Text outside
    // ASCII gives none at all, even with a usable MAC.
    const std::vector<Case> cases = {
        {"both", "0123456789abcdef0123456789abcdef", "02:42:ac:11:00:02", "23F/vf7jXxjclgYqnQg0Swp5RyM="},
        {"no MAC", "0123456789abcdef0123456789abcdef", std::nullopt, "C9rGX6LYJI9gf79BDN0M2kwYVSI="},
        {"no serial", std::nullopt, "02:42:ac:11:00:02", "fJKMokC/ROnVRAEZrrboI1bzlwg="},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"not ASCII", "caf\xc3\xa9", "02:42:ac:11:00:02", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = MachineInfo::machineIdFrom(c.serial, c.mac);
        EXPECT_EQ(id, c.id);
        if (id) {
            // A SHA-1 digest has 20 bytes; Base64 turns each started group of 3 into 4 characters,
            // so 7 groups make 28.
            EXPECT_EQ(id->size(), 28u);
        }
    }
}

TEST(MachineInfo, ThePrimaryMacIsTheDefaultRouteInterfacesAddress) {
    brv::test::TempDir dir("brv-machine");
    const auto net = dir.path() / "net";
    // Upper case and a line end on purpose: the result is expected in lower case and without the
    // line end.
    writeFile(net / "eth0" / "address", "02:42:AC:11:00:02\n");
    writeFile(net / "wlan0" / "address", "aa:bb:cc:dd:ee:ff\n");
    writeFile(net / "tun0" / "address", "\n");

    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> mac;
    };
    // A default route has destination 00000000. Bit 1 of the flags means the route is up, so 0003
    // counts and 0002 does not. The metric plays no part: with eth0 at 100 and wlan0 at 600, the
    // later line still wins.
    const std::vector<Case> cases = {
        {"one default route",
         std::string(kRouteHeader) + "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n" +
             "eth0\t00000000\t010011AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "02:42:ac:11:00:02"},
        {"two default routes: the last one visited wins",
         std::string(kRouteHeader) + "eth0\t00000000\t010011AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
             "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
         "aa:bb:cc:dd:ee:ff"},
        {"a default route that is down",
         std::string(kRouteHeader) + "eth0\t00000000\t010011AC\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
        {"an interface without a hardware address",
         std::string(kRouteHeader) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"no default route", std::string(kRouteHeader), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.path() / "route", c.table);
        EXPECT_EQ(MachineInfo::primaryMacAddress((dir.path() / "route").string(), net.string()), c.mac);
    }

    // One byte less than the six of a MAC address. The call returns 5, and the first byte keeps
    // its filler 9.
    std::uint8_t small[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(MachineInfo::GetMACAddress({"eth0"}, small, sizeof small, net.string()), 5);
    EXPECT_EQ(small[0], 9);
}

TEST(MachineInfo, TheSerialStandInIsTheMachineIdFile) {
    brv::test::TempDir dir("brv-machine");
    writeFile(dir.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
    writeFile(dir.path() / "empty", "\n");
    EXPECT_EQ(MachineInfo::hardwareSerialNumber((dir.path() / "machine-id").string()),
              "0123456789abcdef0123456789abcdef");
    // A file with nothing but a line end counts as no serial, just like a missing file, so an
    // empty text never passes for one.
    EXPECT_EQ(MachineInfo::hardwareSerialNumber((dir.path() / "empty").string()), std::nullopt);
    EXPECT_EQ(MachineInfo::hardwareSerialNumber((dir.path() / "missing").string()), std::nullopt);
}

TEST(MachineInfo, RepresentationsLeaveOutOnlyWhatIsMissing) {
    MachineInfo info;
    info.Id = "ID=";
    info.IP = "10.0.0.5";
    info.User = "ada";
    // No Name: only that key goes.
    const auto record = info.toDictionary();
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0].first, "Id");
    EXPECT_EQ(record[1].first, "IP");
    EXPECT_EQ(record[2].first, "User");

    const auto client = info.clientInfo();
    ASSERT_EQ(client.size(), 7u);
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the template's angle brackets.
    EXPECT_EQ(client[0], (std::pair<std::string, groundwork::SoapParameter>{"Type", "Mac"}));
    EXPECT_EQ(client[1], (std::pair<std::string, groundwork::SoapParameter>{"MachineID", "ID="}));
    EXPECT_EQ(client[2], (std::pair<std::string, groundwork::SoapParameter>{"IPAddress", "10.0.0.5"}));
    // Unlike toDictionary, clientInfo keeps the entry for the missing Name and sends an empty
    // text, so positions stay fixed.
    EXPECT_EQ(client[6], (std::pair<std::string, groundwork::SoapParameter>{"ClientName", ""}));

    info.Name = "host";
    // Each element is preceded by 33 spaces, with no line breaks between them.
    const std::string pad(33, ' ');
    EXPECT_EQ(info.toXml(),
              pad + "<Id>ID=</Id>" + pad + "<Name>host</Name>" + pad + "<IP>10.0.0.5</IP>" + pad + "<User>ada</User>");
}

TEST(MachineInfo, TheCurrentMachineHasAStableId) {
    const MachineInfo a = MachineInfo::current();
    const MachineInfo b = MachineInfo::current();
    // Compares the optionals themselves, so a host with neither a serial nor a MAC passes too, as
    // long as both calls agree.
    EXPECT_EQ(a.Id, b.Id);
    EXPECT_TRUE(a.Name);
    EXPECT_TRUE(a.User);
}
