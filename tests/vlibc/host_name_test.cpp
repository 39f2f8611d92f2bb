// The utility library's host-name rule, which every judge of a server text applies: RFC 1123
// labels, and a last label that is no number, so that no IPv4 form passes for a name.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "vexo/vlibc_net.h"

namespace {

// One name with the verdict expected for it; the reason field serves as the verdict too, null
// meaning accepted. The name is a std::string so that rows can build long labels by repetition.
struct NameCase {
  const char* label;
  std::string name;
  const char* reason;  // nullptr: a host name
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// These texts are compared with the library's by content, so rewording one there means changing it
// here as well.
const char kNumeric[] = "host name ends in a numeric label: an address form, not a name";
const char kBytes[] = "host name holds a character other than letters, digits, '-', '_' and '.'";
const char kLength[] = "host name is empty or longer than 253 bytes";
const char kLabel[] = "host name has an empty label or one longer than 63 bytes";
const char kHyphen[] = "host name label starts or ends with '-'";

// The length rows stand on the exact limits. Total253 is 63+1+63+1+63+1+61 bytes, and Total254 has
// one byte more in a last label of 62, so no label is too long and the total alone is at fault.
// For the numeric rule just the last label counts: "1.2.3.example" passes and "example.123" does
// not. "0x" alone counts as a number, while "0xg1" is a name because g is no hex digit. A final
// dot is accepted after a name but does not rescue "127.0.0.1.".
const NameCase kCases[] = {
    {"SingleLabel", "localhost", nullptr},
    {"Dotted", "logs.example.com", nullptr},
    {"FinalDot", "logs.example.com.", nullptr},
    {"LeadingDigitsInALabel", "3com.com", nullptr},
    {"NumericLabelsBeforeAName", "1.2.3.example", nullptr},
    {"HexLookingWordIsAName", "deadbeef", nullptr},
    {"HexPrefixWithANonHexDigit", "0xg1", nullptr},
    {"Underscore", "_syslog._tcp.example.com", nullptr},
    {"LabelOf63", std::string(63, 'a') + ".com", nullptr},
    {"Total253",
     std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(61, 'd'),
     nullptr},
    {"OctetOutOfRange", "256.0.0.1", kNumeric},
    {"FiveOctets", "1.2.3.4.5", kNumeric},
    {"HexOctet", "0x7f.0.0.1", kNumeric},
    {"ShortIPv4Form", "127.1", kNumeric},
    {"OneNumber", "2130706433", kNumeric},
    {"OneHexNumber", "0x7F000001", kNumeric},
    {"BareHexPrefix", "0x", kNumeric},
    {"OctalOctets", "0177.0.0.01", kNumeric},
    {"DottedQuadWithFinalDot", "127.0.0.1.", kNumeric},
    {"NumericLastLabelAfterAName", "example.123", kNumeric},
    {"HexLastLabelAfterAName", "example.0x1f", kNumeric},
    {"IPv4LiteralIsNoName", "127.0.0.1", kNumeric},
    {"IPv6LiteralIsNoName", "::1", kBytes},
    {"Empty", "", kLength},
    {"OnlyADot", ".", kLength},
    {"Total254",
     std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(62, 'd'),
     kLength},
    {"LabelOf64", std::string(64, 'a') + ".com", kLabel},
    {"EmptyLabel", "logs..example.com", kLabel},
    {"LeadingDot", ".example.com", kLabel},
    {"LeadingHyphen", "-logs.example.com", kHyphen},
    {"TrailingHyphen", "logs-.example.com", kHyphen},
    {"Blank", "logs example.com", kBytes},
    {"Newline", "logs\nexample.com", kBytes},
    {"NonAscii", "l\xC3\xB6gs.example.com", kBytes},
};

class HostNameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(HostNameRule, JudgesTheName) {
  const NameCase& c = GetParam();
  // A non-null start value makes a refusal that forgets to set the reason fail the comparison
  // below with a readable text.
  const char* reason = "untouched";
  // The result must be exactly 1 or 0, not merely non-zero for a valid name.
  EXPECT_EQ(VEXONetHostNameValid(c.name.c_str(), &reason), c.reason == nullptr ? 1 : 0);
  if (c.reason != nullptr) {
    EXPECT_STREQ(reason, c.reason);
  }
  // The reason pointer is optional, and leaving it out must not change the verdict.
  EXPECT_EQ(VEXONetHostNameValid(c.name.c_str(), nullptr), c.reason == nullptr ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Names, HostNameRule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(HostNameRuleArguments, NullIsNoName) { EXPECT_EQ(VEXONetHostNameValid(nullptr, nullptr), 0); }

}  // namespace
