// What a destination's wire options put on the wire, at a receiver that reads by the RFCs'
// letter (tests/support/wire_receiver.h) and at Debian's syslog-ng, unpacked into the build
// tree by scripts/unpack-syslog-ng (skipped with its reason when it could not be had): the
// time stamp's zone in either format, the facility kept or set, and the host name. The instance
// runs in a zone five and a half hours east of UTC, so that local time and UTC never agree.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <cstdio>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "eventually.h"
#include "log_socket.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"
#include "syslog_ng.h"
#include "wire_receiver.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::HostName;
using vexosyslog::ServiceConfig;
using vexosyslog::TimeZone;
using vexotest::BsdRecord;
using vexotest::Rfc5424Record;
using vexotest::ScratchDir;
using vexotest::WireFraming;
using vexotest::WireReceiver;
using vexotest::WireTransport;

// POSIX TZ: five and a half hours east of UTC, no tz database needed.
constexpr char kZone[] = "VXT-05:30";
constexpr long kZoneOffsetSeconds = 5 * 3600 + 30 * 60;
constexpr int kUserErr = (1 << 3) | 3;

struct WireCase {
  const char* label;
  int id;  // destination 1 alone, or destination 2 beside destination 1 switched off
  bool ietf;
  TimeZone zone;
  int facility;  // a record facility code (-1: kept)
  int pri;       // what the record carries
  vexosyslog::HostName host;
  const char* hostText;  // the fixed host name
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.label; }

const WireCase kCases[] = {
    {"BsdLocalKept", 2, false, TimeZone::Local, -1, kUserErr, HostName::Device, ""},
    {"BsdUtcKeptFixed", 2, false, TimeZone::Utc, -1, kUserErr, HostName::Fixed,
     "nas-01.example.net"},
    {"BsdLocalLocal0Short", 2, false, TimeZone::Local, 16, 16 * 8 + 3, HostName::Short, ""},
    {"BsdUtcLocal7Fqdn", 2, false, TimeZone::Utc, 23, 23 * 8 + 3, HostName::Fqdn, ""},
    {"IetfLocalKept", 2, true, TimeZone::Local, -1, kUserErr, HostName::Device, ""},
    {"IetfUtcKeptFixed", 2, true, TimeZone::Utc, -1, kUserErr, HostName::Fixed, "192.0.2.9"},
    {"IetfLocalLocal3Fqdn", 2, true, TimeZone::Local, 19, 19 * 8 + 3, HostName::Fqdn, ""},
    {"IetfUtcLocal5Short", 2, true, TimeZone::Utc, 21, 21 * 8 + 3, HostName::Short, ""},
    {"FirstBsdUtcLocal1Fixed", 1, false, TimeZone::Utc, 17, 17 * 8 + 3, HostName::Fixed, "nas-01"},
    {"FirstIetfUtcLocal6", 1, true, TimeZone::Utc, 22, 22 * 8 + 3, HostName::Device, ""},
};

// Seconds between the wall time `stamp` shows (in the zone its record was sent in) and the
// UTC time now: about 0 for UTC, about kZoneOffsetSeconds for the instance's local time.
long bsdStampAhead(const std::string& stamp) {
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  struct tm shown = utc;
  char month[4] = {};
  if (sscanf(stamp.c_str(), "%3s %d %d:%d:%d", month, &shown.tm_mday, &shown.tm_hour, &shown.tm_min,
             &shown.tm_sec) != 5) {
    return -1000000;
  }
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    if (std::string(month) == kMonths[m]) shown.tm_mon = m;
  }
  // Around the turn of a year the month tells which one.
  if (shown.tm_mon == 0 && utc.tm_mon == 11) shown.tm_year += 1;
  return static_cast<long>(timegm(&shown) - now);
}

// The host name a record of `c` carries: the engine's own (the device's first label) as
// always and for "short", the canonical name for "fqdn", or the fixed text.
std::string expectedHost(const WireCase& c) {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string full = name;
  switch (c.host) {
    case HostName::Device:
    case HostName::Short:
      return full.substr(0, full.find('.'));
    case HostName::Fqdn: {
      addrinfo hints{};
      hints.ai_flags = AI_CANONNAME;
      addrinfo* found = nullptr;
      std::string fqdn = full;
      if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found->ai_canonname != nullptr) fqdn = found->ai_canonname;
        freeaddrinfo(found);
      }
      return fqdn;
    }
    case HostName::Fixed:
      break;
  }
  return c.hostText;
}

bool near(long seconds, long expected) {
  return seconds >= expected - 120 && seconds <= expected + 120;
}

// The destinations of `c`: destination 1 alone, or destination 2 beside it switched off,
// over TCP to `port`.
std::vector<Destination> destinationsOf(const WireCase& c, int port) {
  Destination first;
  first.id = 1;
  Destination d;
  d.id = c.id;
  d.enable = true;
  d.server = "127.0.0.1";
  d.port = port;
  d.transport = vexosyslog::Transport::Tcp;
  d.format = c.ietf ? vexosyslog::Format::Ietf : vexosyslog::Format::Bsd;
  d.timeZone = c.zone;
  d.recordFacility = c.facility;
  d.hostName = c.host;
  d.hostText = c.hostText;
  return c.id == 1 ? std::vector<Destination>{d} : std::vector<Destination>{first, d};
}

// Runs the test with the instance's time zone kZone, and the one it had back afterwards.
class InZone {
 public:
  InZone() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) saved_ = tz;
    setenv("TZ", kZone, 1);
    tzset();
  }
  InZone(const InZone&) = delete;
  InZone& operator=(const InZone&) = delete;
  ~InZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

class WireOptions : public ::testing::TestWithParam<WireCase> {
 protected:
  void SetUp() override {
    config_ = vexotest::ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    vexotest::ClearLog();
    receiver_ = std::make_unique<WireReceiver>(
        WireTransport::Tcp, GetParam().ietf ? WireFraming::OctetCounted : WireFraming::Lines, "",
        "");
    ASSERT_TRUE(receiver_->Start()) << receiver_->error();
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }

  InZone zone_;
  ScratchDir dir_;
  ServiceConfig config_;
  std::unique_ptr<WireReceiver> receiver_;
};

TEST_P(WireOptions, TimeStampAndFacilityOnTheWire) {
  const WireCase& c = GetParam();
  std::string why;
  ASSERT_EQ(vexosyslog::serviceStart(destinationsOf(c, receiver_->port()), config_, &why), 0)
      << why;
  vexotest::LogSocket log(config_.inputSocket);
  const std::string text = "wire options record";
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", text));
  ASSERT_TRUE(receiver_->WaitForRecords(1, 20000));
  for (const std::string& fault : receiver_->Faults()) ADD_FAILURE() << fault;
  const std::string record = receiver_->Records().front();
  const long ahead = c.zone == TimeZone::Utc ? 0 : kZoneOffsetSeconds;
  std::string fault;
  if (c.ietf) {
    Rfc5424Record r;
    ASSERT_TRUE(vexotest::ParseRfc5424(record, &r, &fault)) << fault << ": " << record;
    EXPECT_EQ(r.pri, c.pri) << record;
    EXPECT_EQ(r.hostname, expectedHost(c)) << record;
    EXPECT_EQ(r.msg, text) << record;
    // Microseconds, and the offset of the zone chosen.
    const std::string offset = c.zone == TimeZone::Utc ? "(Z|\\+00:00)" : "\\+05:30";
    EXPECT_TRUE(std::regex_match(
        r.timestamp, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}" + offset)))
        << r.timestamp;
    // The wall time shown agrees with its offset.
    struct tm shown {};
    ASSERT_NE(strptime(r.timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &shown), nullptr);
    EXPECT_TRUE(near(static_cast<long>(timegm(&shown) - time(nullptr)), ahead)) << r.timestamp;
  } else {
    BsdRecord r;
    ASSERT_TRUE(vexotest::ParseBsd(record, &r, &fault)) << fault << ": " << record;
    EXPECT_EQ(r.pri, c.pri) << record;
    EXPECT_EQ(r.hostname, expectedHost(c)) << record;
    EXPECT_EQ(r.tag, "vexotest");
    EXPECT_EQ(r.msg, text) << record;
    EXPECT_TRUE(near(bsdStampAhead(r.timestamp), ahead)) << r.timestamp;
  }
}

INSTANTIATE_TEST_SUITE_P(Options, WireOptions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return info.param.label;
                         });

class WireOptionsAtSyslogNg : public ::testing::TestWithParam<WireCase> {
 protected:
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }
  InZone zone_;
  ScratchDir dir_;
  ServiceConfig config_ = vexotest::ScratchServiceConfig(dir_);
};

TEST_P(WireOptionsAtSyslogNg, ReadsTheFacilityAndTheTimeSent) {
  const std::string why = vexotest::SyslogNgUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const WireCase& c = GetParam();
  vexotest::SyslogNg receiver(dir_.MakeDir("syslog-ng"), c.ietf);
  ASSERT_TRUE(receiver.Listening());
  std::string reason;
  ASSERT_EQ(vexosyslog::serviceStart(destinationsOf(c, receiver.port()), config_, &reason), 0)
      << reason;
  vexotest::LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", "wire options record"));
  std::string line;
  ASSERT_TRUE(receiver.Line(&line));
  std::istringstream fields(line);
  std::string facility, pri, host, stamp, program;
  fields >> facility >> pri >> host >> stamp >> program;
  const int facilityCode = c.facility == vexosyslog::kKeptFacility ? 1 : c.facility;
  EXPECT_EQ(facility, c.facility == vexosyslog::kKeptFacility
                          ? "user"
                          : "local" + std::to_string(c.facility - 16))
      << line;
  EXPECT_EQ(pri, std::to_string(facilityCode * 8 + 3)) << line;
  EXPECT_EQ(program, "vexotest") << line;
  EXPECT_EQ(host, expectedHost(c)) << line;
  EXPECT_NE(line.find(" wire options record"), std::string::npos) << line;
  // RFC 5424: the offset as sent, microseconds kept. BSD: no zone on the wire, read as UTC.
  const bool utcSent = c.zone == TimeZone::Utc;
  const std::string offset = !c.ietf || utcSent ? "\\+00:00" : "\\+05:30";
  // A BSD time stamp has no fraction: syslog-ng shows zeros.
  const std::string fraction = c.ietf ? "\\.\\d{6}" : "\\.000000";
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d" + fraction + offset)))
      << stamp;
  struct tm shown {};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &shown), nullptr);
  const long ahead = static_cast<long>(timegm(&shown) - time(nullptr));
  EXPECT_TRUE(near(ahead, utcSent ? 0 : kZoneOffsetSeconds)) << stamp;
}

INSTANTIATE_TEST_SUITE_P(Options, WireOptionsAtSyslogNg, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return info.param.label;
                         });

}  // namespace
