/*
 * Fixes the exact results of converting numbers to text, rounding, reading typed text as numbers
 * and shortening text for messages. Expected values are mostly literals, while the fixed format is
 * compared with Qt's output over a large set of values. Conversions that cannot succeed have to
 * throw kavlet::Error, and two tests also check its description. The two rounding rules differ: R
 * and roundTo take ties to the even neighbour, whereas fixedText takes them away from zero.
 */
#include "toolkit/Text.h"
#include "contract/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(NumberText, IntegersDoublesAndBooleans) {
    EXPECT_EQ(ui::toText(0), "0");
    EXPECT_EQ(ui::toText(-1562), "-1562");
    EXPECT_EQ(ui::toText(0.125), "0.125");
    EXPECT_EQ(ui::toText(2.5), "2.5");
    EXPECT_EQ(ui::toText(-10.0), "-10");
    EXPECT_EQ(ui::toText(0.1 + 0.2), "0.3"); // 15 significant digits hide the binary tail
    EXPECT_EQ(ui::toText(1.0 / 3.0), "0.333333333333333");
    EXPECT_EQ(ui::toText(-0.0), "0");
    EXPECT_EQ(ui::toText(1e20), "1E+20");
    EXPECT_EQ(ui::toText(true), "True");
    EXPECT_EQ(ui::toText(false), "False");
}

// Both 1562.5 and 1563.5 lie halfway, yet one goes down to 1562 and the other up to 1564; 249.6 is
// no tie and simply goes to the nearest integer.
TEST(Rounding, RTiesGoToTheEvenNeighbour) {
    const std::pair<double, int> cases[] = {
        {1562.5, 1562}, {1563.5, 1564}, {2.5, 2},   {3.5, 4},     {-2.5, -2},
        {-3.5, -4},     {0.49, 0},      {12.5, 12}, {249.6, 250},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(ui::R(value), expected) << value;
}

TEST(Rounding, ValuesOutside32BitsFailWithOverflow) {
    // The first two values lie just one past either end of the 32-bit range. NaN compares false
    // with everything, so a plain check for too small or too large would let it through.
    for (double value : {2147483648.0, -2147483649.0, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
        try {
            ui::R(value);
            ADD_FAILURE() << value << " did not fail";
        } catch (const kavlet::Error& e) {
            EXPECT_EQ(e.description(), "Overflow");
        }
    }
    // The value is above the largest 32-bit integer but rounds down to it, so the range applies to
    // the rounded result.
    EXPECT_EQ(ui::R(2147483647.4), 2147483647);
}

TEST(Rounding, ToDecimalsTiesToEven) {
    // 7.0625 is exact in binary, so at three decimals it is a true tie between 7.062 and 7.063,
    // and the even last digit wins.
    EXPECT_DOUBLE_EQ(ui::roundTo(7.0625, 3), 7.062);
    EXPECT_DOUBLE_EQ(ui::roundTo(7.0635, 3), 7.064);
    EXPECT_DOUBLE_EQ(ui::roundTo(1.2, 3), 1.2);
    EXPECT_DOUBLE_EQ(ui::roundTo(-0.0625, 3), -0.062);
}

TEST(FixedDecimals, RoundsPadsAndDropsTheSignOfZero) {
    EXPECT_EQ(ui::fixedText(0.5, 3), "0.500");
    EXPECT_EQ(ui::fixedText(-1234.5678, 2), "-1234.57");
    EXPECT_EQ(ui::fixedText(12.3456, 3), "12.346");
    EXPECT_EQ(ui::fixedText(-0.25, 3), "-0.250");
    EXPECT_EQ(ui::fixedText(-0.0001, 3), "0.000");
    EXPECT_EQ(ui::fixedText(1234567.0, 2), "1234567.00");
}

// The fixed format is Qt's own ('f'), which rounds the exact value and a tie away from zero,
// for every number of decimals, small and large values, ties and values next to them.
TEST(NumberText, TheFixedFormatIsQtsOwn) {
    // The fixed seed repeats the same engine output in each run, so a failing value can be
    // reproduced.
    std::mt19937_64 random(7);
    std::vector<double> values = {0.125,
                                  -0.125,
                                  2.5,
                                  -2.5,
                                  0.5,
                                  1.5,
                                  0.0625,
                                  1.0005,
                                  123.4565,
                                  999.9995,
                                  0.9999999,
                                  1e14 + 0.5,
                                  4503599627370495.5,
                                  1e15,
                                  -1e15,
                                  1e300,
                                  5e-324,
                                  0,
                                  std::nextafter(0.125, 1.0),
                                  std::nextafter(0.125, 0.0),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::infinity(),
                                  std::nan("")};
    std::uniform_real_distribution<double> unit(-1, 1);
    // The exponent runs from -4 to 11, which spreads the values from tiny fractions to just under
    // 1e11.
    for (int i = 0; i < 2000; ++i)
        values.push_back(unit(random) * std::pow(10.0, i % 16 - 4));
    // Scaling by a power of two is exact: 3 with a shift of three becomes 0.375, a real tie at two
    // decimals.
    for (int i = 0; i < 200; ++i) // halves, quarters and eighths: ties at some decimals
        values.push_back(std::ldexp(static_cast<double>(random() % 100000) - 50000, -(i % 4)));
    for (const double value : values)
        for (int decimals = 0; decimals <= 12; ++decimals) {
            QString qt = QString::number(value, 'f', decimals);
            // With the sign, zeros and point removed, "-0.000" leaves nothing and loses its sign,
            // while "-0.050" leaves "5" and keeps it.
            if (qt.startsWith('-') && qt.mid(1).remove('0').remove('.').isEmpty())
                qt.remove(0, 1); // a value that rounds to zero shows without a sign
            EXPECT_EQ(ui::fixedText(value, decimals), qt)
                << std::setprecision(17) << value << " to " << decimals;
        }
}

TEST(TextToNumber, AcceptsWhatAUserTypes) {
    EXPECT_DOUBLE_EQ(ui::toDouble("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(ui::toDouble("  12.3456 "), 12.3456);
    EXPECT_DOUBLE_EQ(ui::toDouble("1e3"), 1000);
    EXPECT_DOUBLE_EQ(ui::toDouble("-7"), -7);
    // A fraction is rounded rather than cut off, so 12345.6 gives 12346.
    EXPECT_EQ(ui::toInt32("12345.6"), 12346);
    EXPECT_EQ(ui::toInt32(" 3 "), 3);
}

TEST(TextToNumber, FailsOnTextThatIsNoNumber) {
    // The whole text must be a finite number: a trailing letter, grouping commas and the words for
    // infinity and NaN are refused, as is 1e999, which exceeds the range of a double.
    for (const char* text : {"", "   ", "abc", "1,2,3", "2.5x", "inf", "nan", "1e999"}) {
        try {
            ui::toDouble(text);
            ADD_FAILURE() << '"' << text << "\" did not fail";
        } catch (const kavlet::Error& e) {
            EXPECT_EQ(e.description(), "Type mismatch") << text;
        }
    }
    // This text is a valid double but lies above 2147483647, so it fails only in the step to 32
    // bits.
    EXPECT_THROW(ui::toInt32("3000000000"), kavlet::Error);
}

} // namespace

namespace {

// The head is at most 40 UTF-16 units, and the ellipsis appears only when something was dropped. A
// surrogate pair is never split: after 39 letters the face would end at unit 41, so it is left out
// whole, but after 38 it ends exactly at 40 and stays.
TEST(TypedText, AMessageQuotesAShortTextWholeAndALongOneByItsHead) {
    const QString forty(40, 'x');
    const QString longest(32767, '7');
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two units
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"abc", "abc"},
        {"%1 %2", "%1 %2"},
        {forty, forty},
        {forty + "y", forty + QChar(0x2026)},
        {longest, QString(40, '7') + QChar(0x2026)},
        {QString(39, 'a') + face + "b", QString(39, 'a') + QChar(0x2026)},
        {QString(38, 'a') + face + "b", QString(38, 'a') + face + QChar(0x2026)},
    };
    for (const auto& [typed, quoted] : cases)
        EXPECT_EQ(ui::headOf(typed), quoted) << typed.size();
}

} // namespace
