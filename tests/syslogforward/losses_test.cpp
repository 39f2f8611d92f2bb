// What the instance lost, read from rsyslog's own statistics and messages as it writes them.
#include <filesystem>
#include <string>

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
  long long spool = -1, memory = -1;
  vexosyslog::discardedIn(kTwoReports, &spool, &memory);
  EXPECT_EQ(spool, 17770);
  EXPECT_EQ(memory, 9);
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
    EXPECT_TRUE(vexosyslog::engineInstanceEnded(config, &lost));
    EXPECT_EQ(lost.spoolFull, 17770);
    EXPECT_EQ(lost.queueFull, 9);
  }
}

struct RateCase {
  const char* label;
  const char* messages;
  long long lost, since;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.label; }

class RateLimited : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimited, SumsWhatTheRateLimiterSaidItDropped) {
  long long since = -1;
  EXPECT_EQ(vexosyslog::rateLimitedIn(GetParam().messages, &since), GetParam().lost);
  EXPECT_EQ(since, GetParam().since);
}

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
