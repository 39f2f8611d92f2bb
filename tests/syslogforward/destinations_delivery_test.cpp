// Several destinations through real rsyslogd instances on loopback: each has queues of its
// own, so one whose server is away holds up none of the others and gets every record once it
// is back; a backup takes over while its primary is away and hands back once it returns; a
// boot brings every destination back. Numbered records, counted at each receiver.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "destination_json.h"
#include "destination_status.h"
#include "destinations.h"
#include "destinations_api.h"
#include "eventually.h"
#include "numbered_records.h"
#include "rsyslog_receiver.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "scratch_service_test.h"
#include "service.h"
#include "status.h"
#include "syslog_capture.h"

namespace {

using vexosyslog::Destination;
using vexosyslog::ServiceConfig;
using vexotest::NumberedReceiver;
using vexotest::ReceiverTransport;
using vexotest::RsyslogReceiver;
using vexotest::ScratchDir;
using namespace std::chrono_literals;

constexpr char kProgram[] = "vexodest";

// Numbered records "<14>Dec 24 00:00:00 vexodest: TAG N" to the instance's input socket.
bool sendNumbered(const std::string& socketPath, const std::string& tag, int first, int count) {
  return vexotest::NumberedSender(socketPath, kProgram, 14).Send(tag, first, count);
}

// How often each number of "TAG N" arrived at a receiver.
std::map<int, int> tally(const NumberedReceiver& receiver, const std::string& tag) {
  return receiver.Count(tag).seen;
}

// Waits until the status report says `state` for destination `id` (its figures come every
// second in these tests).
::testing::AssertionResult waitForState(const ServiceConfig& config, int id,
                                        const std::string& state) {
  return vexotest::Eventually(
      "destination " + std::to_string(id) + " \"" + state + "\"", 30s,
      [&](std::ostream& seen) {
        const Json::Value report = vexosyslog::serviceStatus(config.settingsFile, config);
        for (const Json::Value& d : report["destinations"]) {
          if (d["id"].asInt() != id) continue;
          seen << d["state"].asString() << " (" << d["reason"].asString() << ")";
          return d["state"].asString() == state;
        }
        return false;
      },
      100ms);
}

::testing::AssertionResult waitForNumbers(const NumberedReceiver& receiver, const std::string& tag,
                                          size_t count, std::chrono::seconds bound) {
  return receiver.WaitForNumbers(tag, count, bound);
}

Destination tcpDestination(int id, const RsyslogReceiver& receiver, int backupOf = 0) {
  Destination d;
  d.id = id;
  d.enable = true;
  d.server = receiver.address();
  d.port = receiver.port();
  d.transport = vexosyslog::Transport::Tcp;
  d.format = vexosyslog::Format::Ietf;
  d.backupOf = backupOf;
  return d;
}

class Destinations : public vexotest::ScratchServiceTest {
 protected:
  // Destination 1 forwarding to `receiver` over TCP, and `further` beside it, stored and
  // applied as "set" applies them.
  void storeAndApply(const RsyslogReceiver& receiver, const std::vector<Destination>& further) {
    VexoSyslogSetting::Impl first;
    first.service = 1;
    first.server = receiver.address();
    first.port = receiver.port();
    first.transMode = 0;
    first.format = 1;
    ASSERT_TRUE(vexotest::StoreSettings(first, config_.settingsFile));
    ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, further), 0);
    ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_START, config_), 0)
        << ::testing::PrintToString(vexotest::CapturedLogTexts());
  }
};

// Destination 2's server is away for the whole burst: destination 1 gets every record while
// it lasts, and destination 2 every record once its server is back (from its spool).
TEST_F(Destinations, OneAwayHoldsUpNoOtherAndGetsEveryRecordOnceBack) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  two.SetAddress(vexotest::ProcessLoopbackAddress());  // restarted on its port below
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  const int twoPort = two.port();
  storeAndApply(one, {tcpDestination(2, two)});
  ASSERT_TRUE(two.Stop());

  // The burst of 200,000 scaled to what 2 cores forward in seconds; same shape.
  constexpr int kBurst = 20000;
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "burst", 0, kBurst));
  ASSERT_TRUE(waitForNumbers(one, "burst", kBurst, 60s));
  EXPECT_TRUE(tally(two, "burst").empty());
  EXPECT_TRUE(waitForState(config_, 2, "waiting"));
  EXPECT_EQ(vexotest::DestinationStatus(config_, 1)["state"], "forwarding");
  // The spool's figure is the engine's statistics, which come a second apart.
  EXPECT_TRUE(
      vexotest::Eventually("destination 2's burst in its spool", 30s, [&](std::ostream& seen) {
        const Json::Value disk = vexotest::DestinationStatus(config_, 2)["delivery"]["queue_disk"];
        seen << disk.toStyledString();
        return disk == kBurst;
      }));

  ASSERT_TRUE(two.Start(twoPort)) << two.error();
  ASSERT_TRUE(waitForNumbers(two, "burst", kBurst, 120s));
  EXPECT_TRUE(vexotest::SeqCheck(one.Count("burst"), 0, kBurst));
  // A record in flight when the server went away may be sent again on reconnection.
  EXPECT_TRUE(vexotest::SeqCheck(two.Count("burst"), 0, kBurst, 0, 1));
  EXPECT_TRUE(waitForState(config_, 2, "forwarding"));
  EXPECT_TRUE(vexotest::Eventually("destination 2's count of forwarded records", 30s, [&] {
    return vexotest::DestinationStatus(config_, 2)["delivery"]["forwarded"].asInt() >= kBurst;
  }));
  const std::string text =
      vexosyslog::statusText(vexosyslog::serviceStatus(config_.settingsFile, config_));
  EXPECT_NE(text.find("destination 2: forwarding, " + two.address() + " port " +
                      std::to_string(twoPort) + " (tcp), ietf"),
            std::string::npos)
      << text;
}

// Removing a destination while records wait for it (its server away): refused, saying how
// many wait, and nothing changes; with drop_waiting the reply and the status's losses say how
// many were dropped, and a destination added later under its id gets none of them.
TEST_F(Destinations, RemovalWithRecordsWaitingIsRefusedOrCountsWhatItDrops) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  two.SetAddress(vexotest::ProcessLoopbackAddress());  // back on its port below
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  const Destination second = tcpDestination(2, two);
  storeAndApply(one, {second});
  ASSERT_TRUE(two.Stop());
  constexpr int kWaiting = 20;  // the issue's
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "waiting", 0, kWaiting));
  ASSERT_TRUE(waitForNumbers(one, "waiting", kWaiting, 60s));
  ASSERT_TRUE(vexotest::Eventually("destination 2's records waiting", 30s, [&] {
    return vexotest::DestinationStatus(config_, 2)["delivery"]["waiting"] == kWaiting;
  }));

  Json::Value params(Json::objectValue);
  params["id"] = 2;
  const vexosyslog::DestinationsReply refused = vexosyslog::destinationsRemove(params, config_);
  EXPECT_EQ(refused.code, 120) << refused.data.toStyledString();
  EXPECT_EQ(refused.data["name"], "drop_waiting");
  EXPECT_EQ(refused.data["waiting"], kWaiting);
  EXPECT_EQ(vexotest::DestinationStatus(config_, 2)["delivery"]["waiting"], kWaiting);

  params["drop_waiting"] = true;
  const vexosyslog::DestinationsReply removed = vexosyslog::destinationsRemove(params, config_);
  ASSERT_EQ(removed.code, 0) << removed.data.toStyledString();
  EXPECT_EQ(removed.data["dropped"], kWaiting);
  EXPECT_TRUE(vexotest::DestinationStatus(config_, 2).isNull());
  const Json::Value status = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_EQ(status["losses"]["removed_dropped"], kWaiting) << status["losses"].toStyledString();
  EXPECT_GE(status["losses"]["records"].asInt(), kWaiting);
  EXPECT_FALSE(status["losses"]["removed_since"].isNull());

  // Added again under its id to the same server, back: it starts afresh, none of the records
  // dropped arrive; what is logged from now on does.
  ASSERT_TRUE(two.Start(second.port)) << two.error();
  Json::Value again(Json::objectValue);
  again["destination"] = vexosyslog::destinationJson(second);
  again["destination"].removeMember("id");
  const vexosyslog::DestinationsReply added = vexosyslog::destinationsSet(again, config_);
  ASSERT_EQ(added.code, 0) << added.data.toStyledString();
  ASSERT_EQ(added.data["id"], 2);
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "after", 0, kWaiting));
  ASSERT_TRUE(waitForNumbers(two, "after", kWaiting, 60s));
  EXPECT_TRUE(two.Count("waiting").seen.empty());
}

// A backup of destination 1: nothing while destination 1 takes records; every record within
// seconds once it is away; nothing again once it is back.
TEST_F(Destinations, BackupTakesOverWhilePrimaryIsAwayAndHandsBack) {
  NumberedReceiver primary(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver backup(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  primary.SetAddress(vexotest::ProcessLoopbackAddress());  // restarted on its port below
  ASSERT_TRUE(primary.Start()) << primary.error();
  ASSERT_TRUE(backup.Start()) << backup.error();
  const int primaryPort = primary.port();
  storeAndApply(primary, {tcpDestination(2, backup, 1)});

  ASSERT_TRUE(sendNumbered(config_.inputSocket, "before", 0, 1000));
  ASSERT_TRUE(waitForNumbers(primary, "before", 1000, 30s));
  EXPECT_TRUE(waitForState(config_, 2, "standby"));
  EXPECT_TRUE(waitForState(config_, 1, "forwarding"));

  // Away: records logged one after another until the backup has taken over, then more.
  ASSERT_TRUE(primary.Stop());
  int sent = 0;
  ASSERT_TRUE(vexotest::Eventually("the backup to take over", 30s, [&] {
    EXPECT_TRUE(sendNumbered(config_.inputSocket, "away", sent, 10));
    sent += 10;
    return !tally(backup, "away").empty();
  }));
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "away", sent, 1000));
  sent += 1000;
  ASSERT_TRUE(waitForNumbers(backup, "away", 1000, 30s));
  EXPECT_TRUE(waitForState(config_, 2, "taking over"));
  EXPECT_EQ(vexotest::DestinationStatus(config_, 1)["state"], "waiting");

  // Back: records until the primary takes them again, then more, which the backup never sees.
  ASSERT_TRUE(primary.Start(primaryPort)) << primary.error();
  int handed = 0;
  ASSERT_TRUE(vexotest::Eventually("the primary to take records again", 30s, [&] {
    EXPECT_TRUE(sendNumbered(config_.inputSocket, "back", handed, 10));
    handed += 10;
    return !tally(primary, "back").empty();
  }));
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "after", 0, 1000));
  ASSERT_TRUE(waitForNumbers(primary, "after", 1000, 30s));
  EXPECT_TRUE(waitForState(config_, 2, "standby"));

  EXPECT_TRUE(tally(backup, "before").empty());
  EXPECT_TRUE(tally(backup, "after").empty());
  // Every record logged while the primary was away or coming back reached one of the two:
  // the backup was there throughout, so nothing waits in the primary's spool.
  for (const std::string tag : {"away", "back"}) {
    const int total = tag == "away" ? sent : handed;
    const std::map<int, int> atPrimary = tally(primary, tag), atBackup = tally(backup, tag);
    int lost = 0, both = 0;
    std::string missing;
    for (int n = 0; n < total; ++n) {
      const bool p = atPrimary.count(n) != 0, b = atBackup.count(n) != 0;
      if (!p && !b && ++lost <= 20) missing += " " + std::to_string(n);
      both += p && b ? 1 : 0;
    }
    RecordProperty(tag + "_lost", lost);
    RecordProperty(tag + "_both", both);
    // The bound docs/forwarding.md states for a switch: the record written into the
    // connection that the server closed.
    EXPECT_LE(lost, 1) << tag << " of " << total << ", missing:" << missing;
    EXPECT_LE(both, 1) << tag << " of " << total;
  }
}

// A boot with several destinations stored brings every one of them back.
TEST_F(Destinations, BootBringsEveryDestinationBack) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver three(subdir("rx3"), kProgram, ReceiverTransport::Udp);
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  ASSERT_TRUE(three.Start()) << three.error();
  Destination udp = tcpDestination(3, three);
  udp.transport = vexosyslog::Transport::Udp;
  storeAndApply(one, {tcpDestination(2, two), udp});
  ASSERT_EQ(vexosyslog::serviceStop(config_), 0);

  std::string outcome;
  ASSERT_EQ(vexosyslog::serviceBoot(config_.settingsFile, config_, &outcome), 0) << outcome;
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "boot", 0, 100));
  for (const NumberedReceiver* r : {&one, &two, &three}) {
    EXPECT_TRUE(waitForNumbers(*r, "boot", 100, 30s));
  }
}

// A restart (what a "set" of either API runs after a change) with several destinations: each
// gets what was logged before it and what is logged after it.
TEST_F(Destinations, RestartKeepsForwardingToEveryDestination) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  storeAndApply(one, {tcpDestination(2, two)});
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "first", 0, 500));
  for (const NumberedReceiver* r : {&one, &two}) EXPECT_TRUE(waitForNumbers(*r, "first", 500, 30s));
  const pid_t before = vexosyslog::servicePid(config_);
  // Destination 2 changed: one more device application selected (the records are no
  // application's, so all of them still pass).
  Destination changed = tcpDestination(2, two);
  changed.facilities.push_back("Vault");
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile, {changed}), 0);
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_), 0);
  EXPECT_NE(vexosyslog::servicePid(config_), before);
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "second", 0, 500));
  for (const NumberedReceiver* r : {&one, &two}) {
    EXPECT_TRUE(waitForNumbers(*r, "second", 500, 30s));
    EXPECT_TRUE(vexotest::SeqCheck(r->Count("first"), 0, 500));
  }
}

// Saving one destination restarts the instance, but the others' figures and states go on
// with the next instance (their supervisor carries them over, counted since it started): no
// "unknown", no zeros for a destination that did not change; the changed one starts afresh.
TEST_F(Destinations, SavingOneLeavesTheOthersFiguresAndStateInPlace) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver three(subdir("rx3"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver moved(subdir("rx3b"), kProgram, ReceiverTransport::Tcp);
  for (NumberedReceiver* r : {&one, &two, &three, &moved}) ASSERT_TRUE(r->Start()) << r->error();
  storeAndApply(one, {tcpDestination(2, two), tcpDestination(3, three)});
  constexpr int kRecords = 300;
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "before", 0, kRecords));
  for (const NumberedReceiver* r : {&one, &two, &three})
    ASSERT_TRUE(waitForNumbers(*r, "before", kRecords, 30s));
  Json::Value two_before;
  ASSERT_TRUE(vexotest::Eventually("destination 2 to count every record", 30s, [&] {
    two_before = vexotest::DestinationStatus(config_, 2);
    return two_before["state"] == "forwarding" && two_before["delivery"]["forwarded"] == kRecords;
  })) << two_before.toStyledString();
  ASSERT_FALSE(two_before["delivery"]["since"].isNull()) << two_before.toStyledString();
  const pid_t before = vexosyslog::servicePid(config_);

  // Destination 3 moves to another server, as the page saves it.
  Destination three_moved = tcpDestination(3, moved);
  ASSERT_EQ(
      vexosyslog::saveDestinations(config_.destinationsFile, {tcpDestination(2, two), three_moved}),
      0);
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_), 0);
  ASSERT_NE(vexosyslog::servicePid(config_), before);  // a new instance

  // At once, before the new instance has reported anything of its own.
  const Json::Value two_after = vexotest::DestinationStatus(config_, 2);
  EXPECT_EQ(two_after["state"], "forwarding") << two_after.toStyledString();
  EXPECT_EQ(two_after["delivery"]["forwarded"], kRecords) << two_after.toStyledString();
  EXPECT_EQ(two_after["delivery"]["since"], two_before["delivery"]["since"]);
  const Json::Value three_after = vexotest::DestinationStatus(config_, 3);
  EXPECT_NE(three_after["delivery"]["forwarded"], kRecords) << three_after.toStyledString();

  // And they go on counting with the new instance's own.
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "after", 0, 100));
  ASSERT_TRUE(waitForNumbers(two, "after", 100, 30s));
  Json::Value two_later;
  EXPECT_TRUE(vexotest::Eventually("destination 2 to count on", 30s, [&] {
    two_later = vexotest::DestinationStatus(config_, 2);
    return two_later["delivery"]["forwarded"] == kRecords + 100;
  })) << two_later.toStyledString();
  EXPECT_EQ(two_later["state"], "forwarding");
  EXPECT_TRUE(waitForNumbers(moved, "after", 100, 30s));
}

// Destination 1 switched off while another is on: the instance runs for the other only, and
// the status says so for each.
TEST_F(Destinations, FirstOffOthersForward) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  storeAndApply(one, {tcpDestination(2, two)});
  VexoSyslogSetting::Impl off;
  off.server = one.address();
  off.port = one.port();
  ASSERT_TRUE(vexotest::StoreSettings(off, config_.settingsFile));
  // What the syslog client's "set" with "enable" false runs.
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_STOP, config_), 0);
  ASSERT_NE(vexosyslog::servicePid(config_), 0);
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "only", 0, 100));
  EXPECT_TRUE(waitForNumbers(two, "only", 100, 30s));
  EXPECT_TRUE(waitForState(config_, 2, "forwarding"));
  const Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  EXPECT_EQ(report["state"], "off");
  EXPECT_EQ(report["reason"], "switched off; the instance forwards to the further destinations");
  EXPECT_EQ(report["destinations"][0]["state"], "off");
  EXPECT_TRUE(tally(one, "only").empty());
}

// The status compares each further destination with what the running instance forwards to:
// a stored change whose restart failed, and a destination stored while nothing restarted,
// are not what runs, and the report says so until a restart applies them.
TEST_F(Destinations, StatusSaysWhereTheRunningInstanceForwards) {
  NumberedReceiver one(subdir("rx1"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver two(subdir("rx2"), kProgram, ReceiverTransport::Tcp);
  NumberedReceiver moved(subdir("rx3"), kProgram, ReceiverTransport::Tcp);
  ASSERT_TRUE(one.Start()) << one.error();
  ASSERT_TRUE(two.Start()) << two.error();
  ASSERT_TRUE(moved.Start()) << moved.error();
  storeAndApply(one, {tcpDestination(2, two)});
  const std::string twoWords = two.address() + " port " + std::to_string(two.port()) + " (tcp)";
  const std::string movedWords =
      moved.address() + " port " + std::to_string(moved.port()) + " (tcp)";
  Json::Value d2 = vexotest::DestinationStatus(config_, 2);
  EXPECT_EQ(d2["target_matches"], true) << d2.toStyledString();
  EXPECT_EQ(d2["instance_target"], d2["target"]);

  // Destination 2 moved to another server, destination 3 added: stored, but the restart is
  // refused (rsyslogd's checker does not take the new configuration), as "set" answers 5004.
  ServiceConfig broken = config_;
  broken.queueMaxDiskSpace = "plenty";
  ASSERT_EQ(vexosyslog::saveDestinations(config_.destinationsFile,
                                         {tcpDestination(2, moved), tcpDestination(3, moved)}),
            0);
  ASSERT_LT(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, broken), 0);
  ASSERT_NE(vexosyslog::servicePid(config_), 0);
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "old", 0, 50));
  EXPECT_TRUE(waitForNumbers(two, "old", 50, 30s));
  EXPECT_TRUE(waitForState(config_, 2, "forwarding"));
  Json::Value report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  d2 = report["destinations"][1];
  const Json::Value d3 = report["destinations"][2];
  EXPECT_EQ(d2["target"]["port"], moved.port()) << d2.toStyledString();
  EXPECT_EQ(d2["instance_target"]["port"], two.port());
  EXPECT_EQ(d2["target_matches"], false);
  const std::string elsewhere =
      "the running instance forwards to " + twoWords + ", not to the stored " + movedWords;
  EXPECT_NE(d2["reason"].asString().find(elsewhere), std::string::npos) << d2["reason"].asString();
  EXPECT_EQ(d3["state"], "off") << d3.toStyledString();
  EXPECT_TRUE(d3["instance_target"].isNull());
  EXPECT_EQ(d3["target_matches"], false);
  const std::string notThere =
      "the running instance does not forward to it: the stored " + movedWords + " has not started";
  EXPECT_EQ(d3["reason"], notThere);
  std::set<std::string> warnings;
  for (const Json::Value& w : report["warnings"]) warnings.insert(w.asString());
  EXPECT_EQ(warnings.count("destination 2: " + elsewhere), 1u)
      << report["warnings"].toStyledString();
  EXPECT_EQ(warnings.count("destination 3: " + notThere), 1u)
      << report["warnings"].toStyledString();
  const std::string text = vexosyslog::statusText(report);
  EXPECT_NE(text.find("destination 3: off, " + movedWords + ", ietf, forwarded -, waiting - (" +
                      notThere + ")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning:      destination 2: " + elsewhere), std::string::npos) << text;
  EXPECT_TRUE(tally(moved, "old").empty());

  // Applied: both forward as stored, and nothing warns of them.
  ASSERT_EQ(vexosyslog::serviceApplyStored(SYSLOG_SERVICE_RESTART, config_), 0);
  ASSERT_TRUE(sendNumbered(config_.inputSocket, "new", 0, 50));
  // Destinations 2 and 3 both send each record to `moved`.
  EXPECT_TRUE(vexotest::Eventually("every \"new\" record twice at the moved server", 30s, [&] {
    const std::map<int, int> seen = tally(moved, "new");
    return seen.size() == 50 &&
           std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n.second >= 2; });
  }));
  EXPECT_TRUE(waitForState(config_, 3, "forwarding"));
  report = vexosyslog::serviceStatus(config_.settingsFile, config_);
  for (int i : {1, 2}) {
    const Json::Value& d = report["destinations"][i];
    EXPECT_EQ(d["target_matches"], true) << d.toStyledString();
    EXPECT_EQ(d["instance_target"], d["target"]);
    EXPECT_EQ(d["reason"].asString().find("running instance"), std::string::npos)
        << d["reason"].asString();
  }
  for (const Json::Value& w : report["warnings"])
    EXPECT_EQ(w.asString().find("destination "), std::string::npos) << w.asString();
}

}  // namespace
