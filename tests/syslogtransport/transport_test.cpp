// How the forwarding service and the test record sender classify a server text: IP
// literals, host names by the utility library's rule, and everything else refused.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "transport.h"

namespace {

using vexosyslog::ServerKind;

struct ServerCase {
  const char* label;
  // A std::string rather than a C string, so that the Nul row keeps all three bytes of "a\0b";
  // read as a C string it would end after "a" and test another text.
  std::string server;
  ServerKind kind;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.label; }

// The refused dotted texts all end in a numeric label: "logs.example.1" is Invalid, while
// "10.0.0.logs" is a HostName because its last label is not a number.
const ServerCase kCases[] = {
    {"IPv4", "127.0.0.1", ServerKind::IPv4},
    {"IPv6", "::1", ServerKind::IPv6},
    {"IPv6Full", "2001:db8:0:0:0:0:0:1", ServerKind::IPv6},
    {"HostName", "logs.example.com", ServerKind::HostName},
    {"SingleLabel", "localhost", ServerKind::HostName},
    {"NumericLabelsBeforeAName", "10.0.0.logs", ServerKind::HostName},
    {"OctetOutOfRange", "256.0.0.1", ServerKind::Invalid},
    {"FiveOctets", "1.2.3.4.5", ServerKind::Invalid},
    {"HexOctet", "0x7f.0.0.1", ServerKind::Invalid},
    {"ShortIPv4Form", "127.1", ServerKind::Invalid},
    {"NumericLastLabel", "logs.example.1", ServerKind::Invalid},
    {"BracketedIPv6", "[::1]", ServerKind::Invalid},
    {"Empty", "", ServerKind::Invalid},
    {"Nul", std::string("a\0b", 3), ServerKind::Invalid},
};

class ClassifyServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ClassifyServer, OneRuleForNamesAndAddresses) {
  const ServerCase& c = GetParam();
  std::string reason;
  EXPECT_EQ(vexosyslog::classifyServer(c.server, &reason), c.kind);
  // The reason must be filled exactly when the kind is Invalid, so a text left behind for an
  // accepted server fails too.
  EXPECT_EQ(reason.empty(), c.kind != ServerKind::Invalid) << reason;
}

INSTANTIATE_TEST_SUITE_P(Servers, ClassifyServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                           // The label becomes part of the test's name, so it must be unique in
                           // the table and hold only letters, digits and underscores.
                           return std::string(info.param.label);
                         });

// The framing follows the record's format on TCP and TLS alike.
struct FramingCase {
  const char* label;
  bool stream, octetCounted;
  vexosyslog::Framing framing;
};
// All four combinations of the two flags; octetCounted changes the result only when stream is
// true.
const FramingCase kFramingCases[] = {
    {"DatagramLineFormat", false, false, vexosyslog::Framing::None},
    {"DatagramCountedFormat", false, true, vexosyslog::Framing::None},
    {"StreamLineFormat", true, false, vexosyslog::Framing::LineFeed},
    {"StreamCountedFormat", true, true, vexosyslog::Framing::OctetCounted},
};

TEST(Framing, FollowsTheFormatOnAStream) {
  for (const FramingCase& c : kFramingCases) {
    EXPECT_EQ(vexosyslog::framingFor(c.stream, c.octetCounted), c.framing) << c.label;
  }
}

}  // namespace
