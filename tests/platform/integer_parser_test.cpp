/*
 * Runs ParseInt32 over a table of texts, each paired with the number it must yield or with nullopt
 * where it must be refused. One parameterized test body serves all rows, so a new case needs only
 * a new row.
 */
#include "platform/integer_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace {

struct ParseCase {
  std::string text;
  std::optional<std::int32_t> expected;
};

// GoogleTest finds this overload by argument type and uses it to show a parameter. Cutting at 40
// characters keeps the 5000-digit rows from flooding the output.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << '"' << (c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text) << '"';
}

class ParseInt32Test : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseInt32Test, ParsesOnlySigned32BitDecimals) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(platform::ParseInt32(c.text), c.expected) << '"' << c.text << '"';
}

// The rows pair each limit with its neighbour: 2147483647 is accepted and 2147483648 refused,
// while the negative side reaches one further, to -2147483648. Whitespace may surround the number
// but not separate sign and digits, so " 30 " passes and " + 1" does not. The row with a zero byte
// passes its length explicitly, or it would be just "1".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseInt32Test,
    ::testing::Values(
        // Accepted.
        ParseCase{"0", 0}, ParseCase{"30", 30}, ParseCase{"+30", 30}, ParseCase{"-30", -30},
        ParseCase{" 30 ", 30}, ParseCase{"\t\n\v\f\r 30\r\n", 30}, ParseCase{"-0", 0},
        ParseCase{"+0", 0}, ParseCase{"007", 7},
        ParseCase{std::string(5000, '0') + "42", 42},  // Leading zeros never overflow.
        ParseCase{"2147483647", 2147483647}, ParseCase{"-2147483648", INT32_MIN},
        ParseCase{"+2147483647", 2147483647},
        // Refused.
        ParseCase{"", std::nullopt}, ParseCase{" ", std::nullopt}, ParseCase{"+", std::nullopt},
        ParseCase{"-", std::nullopt}, ParseCase{" + 1", std::nullopt},
        ParseCase{"+-1", std::nullopt}, ParseCase{"--1", std::nullopt},
        ParseCase{"2147483648", std::nullopt}, ParseCase{"-2147483649", std::nullopt},
        ParseCase{"+2147483648", std::nullopt}, ParseCase{"99999999999", std::nullopt},
        ParseCase{std::string(5000, '9'), std::nullopt}, ParseCase{"1.5", std::nullopt},
        ParseCase{"1.0", std::nullopt}, ParseCase{"1,000", std::nullopt},
        ParseCase{"1 000", std::nullopt}, ParseCase{"0x10", std::nullopt},
        ParseCase{"1e3", std::nullopt}, ParseCase{"12abc", std::nullopt},
        ParseCase{"abc", std::nullopt}, ParseCase{"1-", std::nullopt},
        ParseCase{std::string("1\0", 2), std::nullopt},
        ParseCase{"\u00A01", std::nullopt},     // No-break space is not allowed here.
        ParseCase{"\xD9\xA1", std::nullopt}));  // Nor are non-ASCII digits.

}  // namespace
