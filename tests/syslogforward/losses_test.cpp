// What the instance lost, read from rsyslog's own statistics and messages as it writes them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "rsyslog/names.h"
#include "scratch_dir.h"
#include "scratch_service.h"
#include "service_internal.h"

namespace {

// Two reports of rsyslog's statistics: the counters grow, the last report counts, every
// destination's queues in it.
const char kTwoReports[] =
    "Thu Dec 25 02:40:00 2026: {\"name\": \"vexospool queue\", \"origin\": \"core.queue\", "
    "\"size\": 10, \"discarded.full\": 4, \"discarded.nf\": 0}\n"
    "Thu Dec 25 02:40:00 2026: {\"name\": \"main Q\", \"discarded.full\": 0, \"discarded.nf\": 0}\n"
    "Thu Dec 25 02:40:05 2026: {\"name\": \"vexospool queue\", \"origin\": \"core.queue\", "
    "\"size\": 10, \"discarded.full\": 17757, \"discarded.nf\": 3}\n"
    "Thu Dec 25 02:40:05 2026: {\"name\": \"vexoforward queue\", \"discarded.full\": 5, "
    "\"discarded.nf\": 1}\n"
    "Thu Dec 25 02:40:05 2026: {\"name\": \"vexospool-2 queue\", \"discarded.full\": 10}\n"
    "Thu Dec 25 02:40:05 2026: {\"name\": \"vexoforward input\", \"discarded.full\": 1}\n"
    // rsyslog's own messages' queue drops by design: not a record lost.
    "Thu Dec 25 02:40:05 2026: {\"name\": \"action-3-omuxsock queue\", \"discarded.full\": 99}\n"
    "Thu Dec 25 02:40:05 2026: {\"name\": \"main Q\", \"discarded.full\": 2, \"discarded.nf\": "
    "0}\n";

TEST(Losses, DiscardsAreTheLastReportsBySpoolAndMemoryQueues) {
  // Both start at -1, a total no sum of counters gives, so a result the call left unwritten would
  // show.
  long long spool = -1, memory = -1;
  vexosyslog::discardedIn(kTwoReports, &spool, &memory);
  // Only the 02:40:05 report counts, so the earlier 4 is not added. Spool: 17757 + 3 from
  // "vexospool queue" plus 10 from "vexospool-2 queue", which has no discarded.nf, makes 17770.
  EXPECT_EQ(spool, 17770);
  // Memory: 5 + 1 from "vexoforward queue", 1 from "vexoforward input" and 2 from "main Q"; the 99
  // of the omuxsock action stays out.
  EXPECT_EQ(memory, 9);
  // The variables still hold 17770 and 9 here, so the zeros prove that an empty text overwrites
  // both.
  vexosyslog::discardedIn("", &spool, &memory);
  EXPECT_EQ(spool, 0);
  EXPECT_EQ(memory, 0);
}

// An instance that ends soon after its statistics were cut (its last report moved to the
// previous file, none written since): what it lost and what waits in it still count, as
// they do from the current file.
TEST(Losses, AnInstanceEndedJustAfterACutCountsItsLastReport) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "report in the previous file" : "report in the current file");
    vexotest::ScratchDir dir;
    const vexosyslog::ServiceConfig config = vexotest::ScratchServiceConfig(dir);
    std::filesystem::create_directories(config.stateDir);
    const std::string previous = vexosyslog::statePath(config, vexosyslog::kStatsPrevious);
    const std::string current = vexosyslog::statePath(config, vexosyslog::kStatsLog);
    // Without a cut since, the previous file is an older one, here cut halfway through a line.
    vexotest::WriteFile(cut ? previous : current, kTwoReports);
    vexotest::WriteFile(cut ? current : previous, cut ? "" : "{\"name\": \"vexosp");
    EXPECT_EQ(vexosyslog::engineWaitingForFirst(config), 10);
    vexosyslog::EngineLosses lost;
    EXPECT_TRUE(vexosyslog::engineInstanceEnded(config, {}, false, &lost));
    EXPECT_EQ(lost.spoolFull, 17770);
    EXPECT_EQ(lost.queueFull, 9);
    EXPECT_EQ(lost.crashUpTo, 0);
  }
}

// rsyslog's messages past their bound are cut when the supervisor looks: what they counted as
// lost is kept once (never again from the lines left), and so are the first "No space" line
// of each file and the latest messages, so a destination that still fails is still said to
// fail, with its reason, right after a cut.
TEST(Losses, CutMessagesKeepTheLatestAndCountEachLossOnce) {
  vexotest::ScratchDir dir;
  const vexosyslog::ServiceConfig config = vexotest::ScratchServiceConfig(dir);
  std::filesystem::create_directories(config.stateDir);
  const std::string noSpace =
      "1798166400 file '/q/vexomain-2.00000001'[7] write error - OS error: No space left on "
      "device\n";
  std::string text = noSpace;
  while (text.size() < static_cast<size_t>(vexosyslog::kStatsLogMax)) {
    text += "1798166401 action 'vexoforward-2' suspended (module 'builtin:omfwd'), retry 0\n";
  }
  text += "1798166402 rsyslogd: 40 messages lost due to rate-limiting\n" + noSpace +
          "1798166403 Suppressed 7 messages from run-u12.service\n"
          "1798166404 omfwd: remote server at 127.0.0.1:514 seems to have closed connection\n"
          "1798166405 action 'vexoforward-2' suspended (module 'builtin:omfwd'), next retry "
          "is Thu Dec 25 02:40:15 2026\n";
  const std::string messages = vexosyslog::statePath(config, vexosyslog::kEngineMessages);
  vexotest::WriteFile(messages, text);

  vexosyslog::EngineLosses cut;
  vexosyslog::engineBoundFiles(config, &cut);
  EXPECT_EQ(cut.rateLimited, 40);
  EXPECT_EQ(cut.journalSuppressed, 7);
  const std::string kept = vexotest::ReadFile(messages);
  EXPECT_LE(kept.size(), static_cast<size_t>(vexosyslog::kStatsLogMax) / 2);
  EXPECT_EQ(kept.find(noSpace), 0u) << kept;
  EXPECT_EQ(kept.find(noSpace, 1), std::string::npos) << kept;
  EXPECT_NE(kept.find("seems to have closed connection"), std::string::npos);
  const std::string last = "next retry is Thu Dec 25 02:40:15 2026\n";
  EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
  long long since = 0;
  EXPECT_EQ(vexosyslog::rateLimitedIn(kept, &since), 0);
  EXPECT_EQ(vexosyslog::journalSuppressedIn(kept, &since), 0);
  // Within its bound now: the next look cuts nothing and counts nothing again.
  vexosyslog::engineBoundFiles(config, &cut);
  EXPECT_EQ(cut.rateLimited, 0);
  EXPECT_EQ(vexotest::ReadFile(messages), kept);
}

// `n` records as rsyslog serialises them into a disk queue's file.
std::string queuedRecords(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "<Obj:1:msg:1:\n+iProtocolVersion:2:1:0:\n+pszRawMsg:1:9:record " + std::to_string(i) +
            ":\n>End\n.\n";
  }
  return text;
}

// A disk queue's bookkeeping whose write stream stands at `offset` of file `number`.
std::string bookkeeping(const std::string& name, long long number, size_t offset) {
  auto field = [](const std::string& key, const std::string& value, int type) {
    return "+" + key + ":" + std::to_string(type) + ":" + std::to_string(value.size()) + ":" +
           value + ":\n";
  };
  auto stream = [&](int mode, size_t at) {
    return "<Obj:1:strm:1:\n" + field("iCurrFNum", std::to_string(number), 2) +
           field("pszFName", name, 1) + field("tOperationsMode", std::to_string(mode), 2) +
           field("iCurrOffs", std::to_string(at), 2) + ">End\n.\n";
  };
  return "<OPB:1:qqueue:1:\n+iQueueSize:2:1:3:\n>End\n.\n" + stream(2, offset) + stream(1, 0);
}

// A killed instance's queue files: what it wrote past its last bookkeeping is cut, so that
// the next instance reads its own records where it writes them; a queue without bookkeeping
// is removed (the next would start it afresh over those bytes). The records cut are counted
// in the crash's bound, with what its memory queues held; a clean end counts nothing.
TEST(Losses, AKilledInstancesUnsavedQueueEndsAreCutAndBoundTheCrash) {
  for (const bool crashed : {true, false}) {
    SCOPED_TRACE(crashed ? "killed" : "ended");
    vexotest::ScratchDir dir;
    vexosyslog::ServiceConfig config = vexotest::ScratchServiceConfig(dir);
    std::filesystem::create_directories(config.stateDir);
    std::filesystem::create_directories(config.workDir);
    const std::string work = config.workDir + "/";
    const std::string saved = queuedRecords(3);
    vexotest::WriteFile(work + "vexomain-2.00000001", saved + queuedRecords(5));
    vexotest::WriteFile(work + "vexomain-2.00000002", queuedRecords(1));
    vexotest::WriteFile(work + "vexomain-2.qi", bookkeeping("vexomain-2", 1, saved.size()));
    vexotest::WriteFile(work + "vexoforward-3.00000001", queuedRecords(2));
    std::vector<vexosyslog::Destination> ran(3);
    for (int id = 1; id <= 3; ++id) {
      ran[id - 1].id = id;
      ran[id - 1].enable = true;
    }
    vexosyslog::EngineLosses lost;
    EXPECT_TRUE(vexosyslog::engineInstanceEnded(config, ran, crashed, &lost));
    EXPECT_EQ(vexotest::ReadFile(work + "vexomain-2.00000001"), saved);
    EXPECT_FALSE(std::filesystem::exists(work + "vexomain-2.00000002"));
    EXPECT_FALSE(std::filesystem::exists(work + "vexoforward-3.00000001"));
    // The input's queue and batch (500 + 128), and destination 2's batch and its 5 + 1
    // records cut, the most of any destination.
    EXPECT_EQ(lost.crashUpTo, crashed ? 500 + 128 + 128 + 6 : 0);
  }
}

struct RateCase {
  const char* label;
  const char* messages;
  // `since` is the stamp that opens the first line counted as a loss, or 0 when no line counts.
  long long lost, since;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.label; }

class RateLimited : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimited, SumsWhatTheRateLimiterSaidItDropped) {
  long long since = -1;
  EXPECT_EQ(vexosyslog::rateLimitedIn(GetParam().messages, &since), GetParam().lost);
  EXPECT_EQ(since, GetParam().since);
}

// In "Two", 94694 + 6 gives 94700 and the earlier stamp is kept; the 500 and 5 in brackets are not
// added. "NoNumber" has the phrase without a count, so its stamp is not taken either. The last
// case has no final newline. Labels become test names, so they must be unique and hold no blanks.
INSTANTIATE_TEST_SUITE_P(
    Losses, RateLimited,
    ::testing::Values(
        RateCase{"None", "1798166400 action 'vexoforward' suspended\n", 0, 0},
        RateCase{"Empty", "", 0, 0},
        RateCase{"Two",
                 "1798166400 rsyslogd: 94694 messages lost due to rate-limiting (500 allowed "
                 "within 5 seconds)\n1798166401 action 'vexoforward' suspended\n"
                 "1798166405 rsyslogd: 6 messages lost due to rate-limiting\n",
                 94700, 1798166400},
        RateCase{"NoNumber", "1798166400 some messages lost due to rate-limiting\n", 0, 0},
        RateCase{"FirstLineOfTheFile", "1798166400 12 messages lost due to rate-limiting", 12,
                 1798166400}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.label; });

class JournalSuppressed : public ::testing::TestWithParam<RateCase> {};

TEST_P(JournalSuppressed, SumsWhatJournaldSaidItsRateLimitDropped) {
  long long since = -1;
  EXPECT_EQ(vexosyslog::journalSuppressedIn(GetParam().messages, &since), GetParam().lost);
  EXPECT_EQ(since, GetParam().since);
}

// The instance keeps journald's lines beside rsyslog's own messages ("SECONDS MESSAGE").
INSTANTIATE_TEST_SUITE_P(
    Losses, JournalSuppressed,
    ::testing::Values(RateCase{"None", "1798166400 action 'vexoforward' suspended\n", 0, 0},
                      RateCase{"Empty", "", 0, 0},
                      RateCase{"TwoUnits",
                               "1798166400 Suppressed 22499 messages from run-u12.service\n"
                               "1798166401 action 'vexoforward' suspended\n"
                               "1798166431 Suppressed 1 messages from vexo-webapi.service\n",
                               22500, 1798166400},
                      RateCase{"FirstLineOfTheFile",
                               "1798166400 Suppressed 12 messages from a.service", 12, 1798166400},
                      // Only journald's own words right after the time: a record that quotes them
                      // is not a loss, nor is one without a number.
                      RateCase{"QuotedOrNoNumber",
                               "1798166400 user said: Suppressed 5 messages from x.service\n"
                               "1798166401 Suppressed some messages from x.service\n"
                               "1798166402 Suppressed 5 messages\n",
                               0, 0}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.label; });

}  // namespace
