// What a destination's wire options put on the wire, at a receiver that reads by the RFCs'
// letter (tests/support/wire_receiver.h): the time stamp's zone in either format, and the
// facility kept or set. The instance runs in a zone five and a half hours east of UTC, so
// that local time and UTC never agree.
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_socket.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "syslog_capture.h"
#include "wire_receiver.h"

namespace {

using vexosyslog::Destination;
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
};
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.label; }

const WireCase kCases[] = {
    {"BsdLocalKept", 2, false, TimeZone::Local, -1, kUserErr},
    {"BsdUtcKept", 2, false, TimeZone::Utc, -1, kUserErr},
    {"BsdLocalLocal0", 2, false, TimeZone::Local, 16, 16 * 8 + 3},
    {"BsdUtcLocal7", 2, false, TimeZone::Utc, 23, 23 * 8 + 3},
    {"IetfLocalKept", 2, true, TimeZone::Local, -1, kUserErr},
    {"IetfUtcKept", 2, true, TimeZone::Utc, -1, kUserErr},
    {"IetfLocalLocal3", 2, true, TimeZone::Local, 19, 19 * 8 + 3},
    {"IetfUtcLocal5", 2, true, TimeZone::Utc, 21, 21 * 8 + 3},
    {"FirstBsdUtcLocal1", 1, false, TimeZone::Utc, 17, 17 * 8 + 3},
    {"FirstIetfUtcLocal6", 1, true, TimeZone::Utc, 22, 22 * 8 + 3},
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

bool near(long seconds, long expected) {
  return seconds >= expected - 120 && seconds <= expected + 120;
}

class WireOptions : public ::testing::TestWithParam<WireCase> {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", kZone, 1);
    tzset();
    config_ = vexotest::ScratchServiceConfig(dir_);
    config_.resumeIntervalSeconds = 1;
    vexotest::ClearLog();
    receiver_ = std::make_unique<WireReceiver>(
        WireTransport::Tcp, GetParam().ietf ? WireFraming::OctetCounted : WireFraming::Lines, "",
        "");
    ASSERT_TRUE(receiver_->Start()) << receiver_->error();
  }
  void TearDown() override {
    EXPECT_EQ(vexosyslog::serviceStop(config_), 0);
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  ScratchDir dir_;
  ServiceConfig config_;
  std::unique_ptr<WireReceiver> receiver_;
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_P(WireOptions, TimeStampAndFacilityOnTheWire) {
  const WireCase& c = GetParam();
  Destination first;
  first.id = 1;
  Destination d;
  d.id = c.id;
  d.enable = true;
  d.server = "127.0.0.1";
  d.port = receiver_->port();
  d.transport = vexosyslog::Transport::Tcp;
  d.format = c.ietf ? vexosyslog::Format::Ietf : vexosyslog::Format::Bsd;
  d.timeZone = c.zone;
  d.recordFacility = c.facility;
  std::string why;
  const std::vector<Destination> all =
      c.id == 1 ? std::vector<Destination>{d} : std::vector<Destination>{first, d};
  ASSERT_EQ(vexosyslog::serviceStart(all, config_, &why), 0) << why;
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
    EXPECT_EQ(r.tag, "vexotest");
    EXPECT_EQ(r.msg, text) << record;
    EXPECT_TRUE(near(bsdStampAhead(r.timestamp), ahead)) << r.timestamp;
  }
}

INSTANTIATE_TEST_SUITE_P(Options, WireOptions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return info.param.label;
                         });

}  // namespace
