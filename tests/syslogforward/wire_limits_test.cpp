// What a destination's record numbers, largest record and source address put on the wire, at
// a receiver that reads by the RFCs' letter (tests/support/wire_receiver.h) and at Debian's
// syslog-ng (skipped with its reason when it could not be had): each destination's own count
// from 1 with the instance's identity, records cut at a character's boundary and counted, and
// the datagrams' source address in a network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "destination_status.h"
#include "destinations.h"
#include "eventually.h"
#include "host/vexosyslogsetting.h"
#include "log_socket.h"
#include "numbered_records.h"
#include "private_network.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service.h"
#include "status.h"
#include "syslog_ng.h"
#include "wire_receiver.h"

namespace {

using namespace std::chrono_literals;
using vexosyslog::Destination;
using vexosyslog::ServiceConfig;
using vexotest::Rfc5424Record;
using vexotest::ScratchDir;
using vexotest::WireFraming;
using vexotest::WireReceiver;
using vexotest::WireTransport;

constexpr int kUserErr = (1 << 3) | 3;
constexpr int kUserInfo = (1 << 3) | 6;

// Destination `id` on, RFC 5424 over `transport` to 127.0.0.1 `port`.
Destination ietfTo(int id, int port, vexosyslog::Transport transport = vexosyslog::Transport::Tcp) {
  Destination d;
  d.id = id;
  d.enable = true;
  d.server = "127.0.0.1";
  d.port = port;
  d.transport = transport;
  d.format = vexosyslog::Format::Ietf;
  return d;
}

Destination firstOff() {
  Destination first;
  first.id = vexosyslog::kFirstDestination;
  return first;
}

// The number and the instance of a numbered record; false when its structured data is not
// exactly the two elements.
bool numberOf(const std::string& record, long* number, std::string* instance) {
  Rfc5424Record r;
  std::string fault;
  if (!vexotest::ParseRfc5424(record, &r, &fault)) return false;
  static const std::regex kData(
      R"re(\[meta sequenceId="([0-9]+)"\]\[vexo@32473 instance="([0-9a-f]{16})"\])re");
  std::smatch m;
  if (!std::regex_match(r.structuredData, m, kData)) return false;
  *number = std::stol(m[1]);
  *instance = m[2];
  return true;
}

// The numbers of `records` (each once per arrival) and the instances they name.
struct Counted {
  vexotest::Numbers numbers;
  std::map<std::string, int> instances;
  std::vector<std::string> unnumbered;
};
Counted counted(const std::vector<std::string>& records) {
  Counted c;
  for (const std::string& record : records) {
    long number = 0;
    std::string instance;
    if (!numberOf(record, &number, &instance)) {
      c.unnumbered.push_back(record);
      continue;
    }
    ++c.numbers.seen[static_cast<int>(number)];
    ++c.instances[instance];
  }
  return c;
}

class WireLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.resumeIntervalSeconds = 1;
    config_.statsIntervalSeconds = 1;
  }
  void TearDown() override { EXPECT_EQ(vexosyslog::serviceStop(config_), 0); }

  std::unique_ptr<WireReceiver> receiver(WireTransport transport = WireTransport::Tcp) {
    auto r = std::make_unique<WireReceiver>(transport, transport == WireTransport::Udp
                                                           ? WireFraming::Lines
                                                           : WireFraming::OctetCounted);
    EXPECT_TRUE(r->Start()) << r->error();
    return r;
  }
  // Stores `all` (destination 1 first) as "set" and the destinations API do, and starts
  // forwarding as they do; false with the status's reason when it did not start.
  ::testing::AssertionResult start(const std::vector<Destination>& all) {
    VexoSyslogSetting setting;
    vexosyslog::storeFirstDestination(all.front(), &setting);
    if (setting.SettingSave(config_.settingsFile) < 0 ||
        vexosyslog::saveDestinations(config_.destinationsFile, all, &all.front()) < 0) {
      return ::testing::AssertionFailure() << "not stored";
    }
    if (vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_) == 0)
      return ::testing::AssertionSuccess();
    const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
    return ::testing::AssertionFailure() << report["last_command"]["reason"].asString();
  }

  ScratchDir dir_;
  ServiceConfig config_ = vexotest::ScratchServiceConfig(dir_);
};

// Each numbered destination counts the records it forwards, from 1 and without a gap (its
// severity filter's records are not among them); an unnumbered one sends no structured data;
// a new instance counts from 1 again under a new identity, destination 1 alone too.
TEST_F(WireLimits, EachDestinationNumbersItsOwnRecordsAndANewInstanceCountsAnew) {
  auto every = receiver(), errors = receiver(), plain = receiver();
  Destination two = ietfTo(2, every->port()), three = ietfTo(3, errors->port()),
              four = ietfTo(4, plain->port());
  two.sequence = three.sequence = true;
  three.severity = "err";
  ASSERT_TRUE(start({firstOff(), two, three, four}));
  vexotest::LogSocket log(config_.inputSocket);
  constexpr int kRecords = 30;
  for (int i = 1; i <= kRecords; ++i) {
    ASSERT_TRUE(log.Send(i % 2 == 1 ? kUserErr : kUserInfo, "vexotest[4711]",
                         "record " + std::to_string(i)));
  }
  ASSERT_TRUE(every->WaitForRecords(kRecords, 30000));
  ASSERT_TRUE(errors->WaitForRecords(kRecords / 2, 30000));
  ASSERT_TRUE(plain->WaitForRecords(kRecords, 30000));
  const Counted all = counted(every->Records()), errs = counted(errors->Records());
  EXPECT_TRUE(all.unnumbered.empty()) << all.unnumbered.front();
  EXPECT_TRUE(vexotest::SeqCheck(all.numbers, 1, kRecords));
  EXPECT_TRUE(vexotest::SeqCheck(errs.numbers, 1, kRecords / 2));
  ASSERT_EQ(all.instances.size(), 1u);
  ASSERT_EQ(errs.instances.size(), 1u);
  EXPECT_EQ(errs.instances.begin()->first, all.instances.begin()->first);
  // In the records' order: record N carries number N.
  for (size_t i = 0; i < every->Records().size(); ++i) {
    Rfc5424Record r;
    std::string fault;
    ASSERT_TRUE(vexotest::ParseRfc5424(every->Records()[i], &r, &fault)) << fault;
    EXPECT_EQ(r.msg, "record " + std::to_string(i + 1));
  }
  for (const std::string& record : plain->Records()) {
    Rfc5424Record r;
    std::string fault;
    ASSERT_TRUE(vexotest::ParseRfc5424(record, &r, &fault)) << fault;
    EXPECT_EQ(r.structuredData, "-") << record;
  }
  const std::string firstInstance = all.instances.begin()->first;
  // The status names the instance its records name.
  EXPECT_EQ(vexosyslog::serviceStatus(config_.settingsFile, config_)["instance"]["id"],
            firstInstance);

  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  auto alone = receiver();
  Destination first = ietfTo(1, alone->port());
  first.sequence = true;
  ASSERT_TRUE(start({first}));
  vexotest::LogSocket again(config_.inputSocket);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(again.Send(kUserInfo, "vexotest[4711]", "again"));
  ASSERT_TRUE(alone->WaitForRecords(5, 30000));
  const Counted next = counted(alone->Records());
  EXPECT_TRUE(vexotest::SeqCheck(next.numbers, 1, 5));
  ASSERT_EQ(next.instances.size(), 1u);
  EXPECT_NE(next.instances.begin()->first, firstInstance);
}

// A backup carries the numbers its primary's count gave the records it takes in the
// primary's stead: the two collectors together see each number once.
TEST_F(WireLimits, ABackupSendsThePrimarysNumbers) {
  auto standIn = receiver();
  Destination two = ietfTo(2, vexotest::FreePort()), three = ietfTo(3, standIn->port());
  two.sequence = three.sequence = true;
  three.backupOf = 2;
  ASSERT_TRUE(start({firstOff(), two, three}));
  vexotest::LogSocket log(config_.inputSocket);
  constexpr int kRecords = 10;
  for (int i = 1; i <= kRecords; ++i)
    ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", "record " + std::to_string(i)));
  // The primary's server is away: the first record may wait in its spool, the rest are the
  // backup's.
  ASSERT_TRUE(standIn->WaitForRecords(kRecords - 1, 30000));
  const Counted taken = counted(standIn->Records());
  EXPECT_TRUE(taken.unnumbered.empty());
  EXPECT_TRUE(vexotest::SeqCheck(taken.numbers, 1, kRecords, 1, 0));
  EXPECT_EQ(taken.instances.size(), 1u);
  // Record N carries number N: the primary's count, not one of the backup's own.
  for (const std::string& record : standIn->Records()) {
    Rfc5424Record r;
    std::string fault, instance;
    long number = 0;
    ASSERT_TRUE(vexotest::ParseRfc5424(record, &r, &fault)) << fault;
    ASSERT_TRUE(numberOf(record, &number, &instance)) << record;
    EXPECT_EQ(r.msg, "record " + std::to_string(number)) << record;
  }
}

struct CutCase {
  const char* label;
  const char* character;  // the character whose bytes the bound falls among
  int into;               // how many of the run's bytes come before the bound
  size_t kept;            // how many bytes of the record are sent (the bound: 600)
};
const CutCase kCuts[] = {
    {"BoundBeforeAThreeByteCharacter", "\xe2\x82\xac", 0, 600},
    {"BoundAfterItsFirstByte", "\xe2\x82\xac", 1, 599},
    {"BoundAfterItsSecondByte", "\xe2\x82\xac", 2, 598},
    {"BoundAfterAWholeOne", "\xe2\x82\xac", 3, 600},
    {"BoundAfterTheFirstByteOfAFourByteOne", "\xf0\x9f\x98\x80", 1, 599},
    {"BoundAfterItsThirdByte", "\xf0\x9f\x98\x80", 3, 597},
    {"AsciiOnePast", "a", 1, 600},
};

// Records past the bound are cut at their last whole character within it (the header
// counted) and counted; a record of the bound's length goes whole, one datagram each.
TEST_F(WireLimits, LongRecordsAreCutAtACharactersBoundaryAndCounted) {
  auto udp = receiver(WireTransport::Udp);
  Destination two = ietfTo(2, udp->port(), vexosyslog::Transport::Udp);
  two.maxRecordBytes = 600;
  ASSERT_TRUE(start({firstOff(), two}));
  vexotest::LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", "probe"));
  ASSERT_TRUE(udp->WaitForRecords(1, 20000));
  const size_t header = udp->Records().front().size() - 5;
  std::vector<std::string> sent;
  for (const CutCase& c : kCuts) {
    std::string msg(600 - header - static_cast<size_t>(c.into), 'a');
    for (int i = 0; i < 20; ++i) msg += c.character;
    sent.push_back(msg);
  }
  sent.push_back(std::string(600 - header, 'b'));  // exactly the bound: whole
  for (const std::string& msg : sent) ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", msg));
  ASSERT_TRUE(udp->WaitForRecords(1 + sent.size(), 20000));
  const std::vector<std::string> records = udp->Records();
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string& record = records[1 + i];
    const size_t kept = i < std::size(kCuts) ? kCuts[i].kept : 600;
    SCOPED_TRACE(i < std::size(kCuts) ? kCuts[i].label : "ExactlyTheBound");
    EXPECT_EQ(record.size(), kept);
    EXPECT_EQ(record.substr(header), sent[i].substr(0, kept - header));
  }
  // Every case but the last was longer than the bound.
  EXPECT_TRUE(
      vexotest::Eventually("destination 2's count of cut records", 30s, [&](std::ostream& seen) {
        const Json::Value truncated =
            vexotest::DestinationStatus(config_, 2)["delivery"]["truncated"];
        seen << truncated.toStyledString();
        return truncated == static_cast<Json::Int64>(std::size(kCuts));
      }));
}

// A bound past the engine's own raises it: that destination gets the whole record, another
// without a bound of its own gets it as long as the engine always let it be, now cut at a
// character's boundary and counted.
TEST_F(WireLimits, ALargerBoundKeepsTheOthersToTheirOwn) {
  auto large = receiver(), usual = receiver();
  Destination two = ietfTo(2, large->port()), three = ietfTo(3, usual->port());
  two.maxRecordBytes = 20000;
  ASSERT_TRUE(start({firstOff(), two, three}));
  vexotest::LogSocket log(config_.inputSocket);
  std::string msg;
  for (int i = 0; i < 4000; ++i) msg += "\xe2\x82\xac";  // 12,000 bytes of three-byte characters
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", msg));
  ASSERT_TRUE(large->WaitForRecords(1, 20000));
  ASSERT_TRUE(usual->WaitForRecords(1, 20000));
  Rfc5424Record whole, cut;
  std::string fault;
  ASSERT_TRUE(vexotest::ParseRfc5424(large->Records().front(), &whole, &fault)) << fault;
  EXPECT_EQ(whole.msg, msg);
  const std::string shorter = usual->Records().front();
  ASSERT_TRUE(vexotest::ParseRfc5424(shorter, &cut, &fault)) << fault;
  EXPECT_LE(shorter.size(), 8096u);
  EXPECT_GE(shorter.size(), 8094u);
  EXPECT_EQ(cut.msg.size() % 3, 0u);
  EXPECT_EQ(cut.msg, msg.substr(0, cut.msg.size()));
  EXPECT_TRUE(vexotest::Eventually("destination 3's cut record counted", 30s, [&] {
    return vexotest::DestinationStatus(config_, 3)["delivery"]["truncated"] == 1;
  }));
  EXPECT_EQ(vexotest::DestinationStatus(config_, 2)["delivery"]["truncated"], 0);
}

// The datagrams of a destination with a source address leave from it; an address the device
// no longer holds fails the start with its reason, which the status repeats.
TEST_F(WireLimits, DatagramsLeaveFromTheSourceAddressAndAGoneOneFailsTheStart) {
  const char* kAddress = "192.0.2.10";  // TEST-NET-1: never a real peer
  const std::string why = vexotest::EnterPrivateNetwork(kAddress);
  if (!why.empty()) GTEST_SKIP() << "needs a private network namespace (root): " << why;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  Destination two = ietfTo(2, ntohs(at.sin_port), vexosyslog::Transport::Udp);
  two.sourceAddress = kAddress;
  ASSERT_TRUE(start({firstOff(), two}));
  vexotest::LogSocket log(config_.inputSocket);
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", "from the source address"));
  char buffer[2048];
  sockaddr_in from{};
  socklen_t fromSize = sizeof from;
  const ssize_t got =
      recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
  close(fd);
  ASSERT_GT(got, 0) << "no datagram";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, kAddress);

  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);
  two.sourceAddress = "192.0.2.11";
  const ::testing::AssertionResult started = start({firstOff(), two});
  ASSERT_FALSE(started);
  EXPECT_NE(std::string(started.message())
                .find("source_address: 192.0.2.11 is not one of the device's addresses"),
            std::string::npos)
      << started.message();
}

// Records that wait on disk for a server that is away keep the numbers they were given: once
// it listens, it gets them all, under the instance that numbered them.
TEST_F(WireLimits, RecordsSpooledWhileTheServerIsAwayKeepTheirNumbers) {
  const std::string unavailable = vexotest::SyslogNgUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const int port = vexotest::FreePort();
  Destination two = ietfTo(2, port);
  two.sequence = true;
  ASSERT_TRUE(start({firstOff(), two}));
  vexotest::LogSocket log(config_.inputSocket);
  constexpr int kRecords = 20;
  for (int i = 1; i <= kRecords; ++i)
    ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", "spooled " + std::to_string(i)));
  ASSERT_TRUE(vexotest::Eventually("destination 2's records waiting", 30s, [&] {
    return vexotest::DestinationStatus(config_, 2)["delivery"]["waiting"].asInt() >= kRecords - 1;
  }));
  vexotest::SyslogNg collector(dir_.MakeDir("syslog-ng"), true,
                               "${.SDATA.meta.sequenceId} ${.SDATA.vexo@32473.instance} $MSG\\n",
                               port);
  ASSERT_TRUE(collector.Listening());
  std::vector<std::string> lines;
  ASSERT_TRUE(
      vexotest::Eventually("the spooled records at syslog-ng", 30s, [&](std::ostream& seen) {
        lines = collector.Lines();
        seen << lines.size();
        return lines.size() >= static_cast<size_t>(kRecords);
      }));
  vexotest::Numbers numbers;
  std::map<std::string, int> instances;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    int number = 0;
    std::string instance, word, text;
    fields >> number >> instance >> word >> text;
    ++numbers.seen[number];
    ++instances[instance];
    EXPECT_EQ(text, std::to_string(number)) << lines[i];  // record N carries number N
  }
  // The record the forwarding action failed to send first is sent again once it connects
  // (TCP's last record, resent on reconnection): with its own number, a duplicate the
  // collector sees as one.
  EXPECT_TRUE(vexotest::SeqCheck(numbers, 1, kRecords, 0, 1));
  EXPECT_EQ(instances.size(), 1u);
}

// Debian's syslog-ng reads the numbers and the instance as RFC 5424 structured data, and a
// record cut at the bound as whole characters.
TEST_F(WireLimits, SyslogNgReadsTheNumbersAndTheCutRecord) {
  const std::string unavailable = vexotest::SyslogNgUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  vexotest::SyslogNg collector(dir_.MakeDir("syslog-ng"), true,
                               "${.SDATA.meta.sequenceId} ${.SDATA.vexo@32473.instance} $MSG\\n");
  ASSERT_TRUE(collector.Listening());
  Destination two = ietfTo(2, collector.port());
  two.sequence = true;
  two.maxRecordBytes = 600;
  ASSERT_TRUE(start({firstOff(), two}));
  vexotest::LogSocket log(config_.inputSocket);
  std::string msg;
  for (int i = 0; i < 300; ++i) msg += "\xc3\xa9";  // 600 bytes of two-byte characters
  ASSERT_TRUE(log.Send(kUserErr, "vexotest[4711]", msg));
  std::string line;
  ASSERT_TRUE(collector.Line(&line));
  std::istringstream fields(line);
  std::string number, instance, got;
  fields >> number >> instance >> got;
  EXPECT_EQ(number, "1") << line;
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{16}"))) << line;
  // Cut, at a boundary: an even number of bytes, a prefix of what was logged.
  EXPECT_LT(got.size(), msg.size()) << line;
  EXPECT_EQ(got.size() % 2, 0u) << line;
  EXPECT_EQ(got, msg.substr(0, got.size())) << line;
}

}  // namespace
