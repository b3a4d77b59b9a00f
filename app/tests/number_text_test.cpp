#include "number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// A locale that writes decimal commas and groups thousands, as many desktop locales do; no
// such locale needs to be installed for it.
struct CommaNumbers : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalLocale {
  public:
    explicit GlobalLocale(const std::locale& l) : old_(std::locale::global(l)) {}
    ~GlobalLocale() { std::locale::global(old_); }

  private:
    std::locale old_;
};

TEST(FixedText, WritesTheDecimalsAsked) {
    EXPECT_EQ(fixed_text(2.5, 2), "2.50");
    EXPECT_EQ(fixed_text(1234567.125, 1), "1234567.1");  // an exact tie rounds to even
    EXPECT_EQ(fixed_text(0.126, 2), "0.13");
    EXPECT_EQ(fixed_text(-0.004, 2), "-0.00");
    EXPECT_EQ(fixed_text(99.5, 0), "100");
    EXPECT_EQ(fixed_text(1.0 / 3, 6), "0.333333");
    EXPECT_EQ(fixed_text(1.0 / 3, 6), std::to_string(1.0 / 3));
    EXPECT_EQ(fixed_text(1e300, 1).size(), 303u);
    EXPECT_EQ(fixed_text(-std::numeric_limits<double>::max(), 100).size(), 1u + 309 + 1 + 100);
}

TEST(FixedText, NonFiniteValuesAsTheCLibraryWritesThem) {
    EXPECT_EQ(fixed_text(std::numeric_limits<double>::infinity(), 2), "inf");
    EXPECT_EQ(fixed_text(-std::numeric_limits<double>::infinity(), 2), "-inf");
    EXPECT_EQ(fixed_text(std::numeric_limits<double>::quiet_NaN(), 2), "nan");
}

TEST(FixedText, SameTextWhateverTheGlobalLocale) {
    const GlobalLocale comma(std::locale(std::locale::classic(), new CommaNumbers));
    // The fault this guards against: a default stream follows the global locale.
    std::ostringstream plain;
    plain << std::fixed << std::setprecision(2) << 1234.5;
    ASSERT_EQ(plain.str(), "1.234,50");
    EXPECT_EQ(fixed_text(1234.5, 2), "1234.50");
    EXPECT_EQ(fixed_text(-98765.4321, 1), "-98765.4");
}

}  // namespace
