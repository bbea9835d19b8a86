// The values that cross the bus without needing one: names, dates and the
// status dictionary's sendable form.

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include "brivarod/Protocol/LiftwellXPCProtocol.h"
#include "brivarod/Protocol/StatusDictionary.h"

namespace brivarod {
namespace {

using namespace std::chrono;

// The names are written out as literals because a changed string would still compile, while a peer
// calling the old name would no longer find the service.
TEST(LiftwellXPCNames, AreTheAgreedBusNames) {
    EXPECT_EQ(liftwellServiceName(), "com.brivaro.brivarod");
    EXPECT_EQ(liftwellObjectPath(), "/com/brivaro/brivarod");
    EXPECT_EQ(liftwellInterfaceName(), "com.brivaro.brivarod.LiftwellXPCProtocol");
}

// INT64_MIN on the wire stands for no date, which leaves 0 free to mean the epoch itself.
TEST(LiftwellXPCDates, TravelAsMillisecondsSinceTheEpoch) {
    struct Case {
        XPCDate date;
        std::int64_t wire;
    };
    const Case cases[] = {
        {std::nullopt, INT64_MIN},
        {system_clock::time_point(), 0},
        {system_clock::time_point(milliseconds(1'700'000'000'123)), 1'700'000'000'123},
        // Sub-millisecond parts are dropped towards the past, also before 1970.
        {system_clock::time_point(microseconds(1'500)), 1},
        {system_clock::time_point(microseconds(-1'500)), -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dateToWire(c.date), c.wire);
        // Starting from a real date makes the INT64_MIN case prove that the old value is cleared
        // and not just left alone.
        XPCDate back = system_clock::time_point(hours(1));
        ASSERT_TRUE(dateFromWire(c.wire, &back));
        // The comparison is made in wire form because rounding loses detail: 1500 microseconds go
        // out as 1 and come back as exactly 1 ms.
        EXPECT_EQ(dateToWire(back), c.wire);
    }
}

// INT64_MIN alone means no date; its neighbour INT64_MIN + 1 is read as a time and refused as out
// of range.
TEST(LiftwellXPCDates, RefusesWhatTheClockCannotHold) {
    XPCDate date;
    EXPECT_FALSE(dateFromWire(INT64_MAX, &date));
    EXPECT_FALSE(dateFromWire(INT64_MIN + 1, &date));
    // The year 2200 still fits a nanosecond clock.
    ASSERT_TRUE(dateFromWire(7'258'118'400'000, &date));
    // 7,258,118,400,000 ms is about 7.26e18 ns, below the signed 64-bit limit of about 9.22e18.
    EXPECT_EQ(dateToWire(date), 7'258'118'400'000);
}

// Numbers and booleans turn to text at any depth, while a null disappears: from a map together
// with its key, from a list without leaving a gap.
TEST(StatusDictionary, SendableFormHasTextLeavesAndNoHoles) {
    QVariantMap file{{"path", "/r/a.mp4"},
                     {"bytesWritten", qulonglong(5'000'000'000)},
                     {"hasDataTask", false},
                     {"error", QVariant()},
                     {"parts", QVariantList{QVariantMap{{"number", 3}}, QVariant()}}};
    QVariantMap status{{"recordings", QVariantList{QVariantMap{{"files", QVariantList{file}}}}}};

    QVariantMap expectedFile{{"path", "/r/a.mp4"},
                             {"bytesWritten", "5000000000"},
                             {"hasDataTask", "false"},
                             {"parts", QVariantList{QVariantMap{{"number", "3"}}}}};
    QVariantMap expected{{"recordings", QVariantList{QVariantMap{{"files", QVariantList{expectedFile}}}}}};
    EXPECT_EQ(statusForDBus(status), expected);
}

TEST(StatusDictionary, PlainFormUnwrapsVariantsAtAnyDepth) {
    QVariantMap inner{{"state", "uploaded"}};
    QVariant wrapped = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(inner))));
    bool ok = false;
    EXPECT_EQ(statusFromDBus(wrapped, &ok), inner);
    EXPECT_TRUE(ok);
    // ok is still true from the call above, so the false checked below must have been written by
    // this call.
    EXPECT_EQ(statusFromDBus(QVariant(QStringLiteral("text")), &ok), QVariantMap());
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace brivarod
