// What the reply guard lets through to the reader, and what it refuses.

#include "dictionary/ReplyGuard.h"

#include <gtest/gtest.h>

namespace kavlet::dictionary {
namespace {

// Feeds byte streams to a ReplyGuard limited to 1000 bytes and 10 elements and checks what comes
// back. The result of feed is the number of bytes in that piece up to the end of the last complete
// reply, 0 if none ended, or -1 for a refused stream, with the reason in error(). Accepted streams
// go through two separate guards, because a guard keeps its state between calls.
constexpr qint64 kBytes = 1000;
constexpr qint64 kItems = 10;

struct GuardCase {
    const char* name;
    QByteArray stream;
    qsizetype whole; // bytes from the front that end with the last reply they complete
    friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyGuardAccepts : public ::testing::TestWithParam<GuardCase> {};

// Fed whole, and fed a byte at a time: the same replies end at the same place.
TEST_P(ReplyGuardAccepts, AndTellsWhereTheLastWholeReplyEnds) {
    const GuardCase& c = GetParam();
    ReplyGuard whole(kBytes, kItems);
    EXPECT_EQ(whole.feed(c.stream), c.whole) << whole.error().toStdString();

    ReplyGuard bytewise(kBytes, kItems);
    qsizetype end = 0;
    for (qsizetype i = 0; i < c.stream.size(); ++i) {
        // A piece is one byte long, so the result is 1 exactly when this byte completes a reply.
        const qsizetype n = bytewise.feed(c.stream.sliced(i, 1));
        ASSERT_GE(n, 0) << bytewise.error().toStdString();
        if (n == 1)
            end = i + 1;
    }
    EXPECT_EQ(end, c.whole);
}

// In "TwoRepliesAndAHalf" the first two replies take 5 + 4 = 9 bytes, and the array after them
// still lacks its second element. In "StringWithCrLfInside" the announced length of 4 decides, not
// the first line break: 4 + 4 + 2 = 10.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReplyGuardAccepts,
    ::testing::Values(GuardCase{"Status", "+OK\r\n", 5}, GuardCase{"Error", "-ERR no\r\n", 9},
                      GuardCase{"Integer", ":-42\r\n", 6}, GuardCase{"Null", "$-1\r\n", 5},
                      GuardCase{"EmptyString", "$0\r\n\r\n", 6},
                      GuardCase{"StringWithCrLfInside", "$4\r\na\r\nb\r\n", 10},
                      GuardCase{"ScanPage", "*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n", 29},
                      GuardCase{"EmptyAndNullArrays", "*0\r\n*-1\r\n", 9},
                      GuardCase{"TwoRepliesAndAHalf", "+OK\r\n:1\r\n*2\r\n$1\r\nx\r\n", 9},
                      GuardCase{"NothingWholeYet", "$5\r\nabc", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    QByteArray stream;
    const char* says;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class ReplyGuardRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ReplyGuardRefuses, BeforeTheReaderBuffersIt) {
    ReplyGuard guard(kBytes, kItems);
    EXPECT_EQ(guard.feed(GetParam().stream), -1);
    EXPECT_EQ(guard.error(), QLatin1String(GetParam().says));
    EXPECT_EQ(guard.feed("+OK\r\n"), -1); // broken for good
}

// Announced sizes are refused from the header alone, one past the limit (1001 bytes, 11 elements).
// In "NestedItems" each array is within the limit, but 2 + 9 = 11 elements in one reply are not.
// "LongLine" reaches 1001 bytes without a line end.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReplyGuardRefuses,
    ::testing::Values(
        Refusal{"AnnouncedString", "$1001\r\n", "a string of 1001 bytes"},
        Refusal{"HugeAnnouncedString", "$1073741824\r\n", "a string of 1024 MB"},
        Refusal{"AnnouncedArray", "*11\r\n", "an array of 11 elements"},
        Refusal{"NestedItems", "*2\r\n*9\r\n" + QByteArray(":1\r\n").repeated(9),
                "a reply of more than 10 elements"},
        Refusal{"LongLine", "+" + QByteArray(1000, 'a'), "a reply of more than 1000 bytes"},
        Refusal{"LengthNoNumber", "$12a\r\n", "a length that is no number"},
        Refusal{"LengthTooLong", "*1234567890123456789\r\n", "a length that is no number"},
        Refusal{"NegativeLength", "$-2\r\n", "a length that is no number"},
        Refusal{"UnknownType", "HTTP/1.1 400\r\n", "a reply that starts with the byte 0x48"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavlet::dictionary
