// The figures an ended instance leaves for the next one: its last whole report read from
// rsyslog's statistics, added to what earlier instances left (counters summed, queue sizes as
// they were last), and written back in the statistics' own form.
#include <string>

#include <gtest/gtest.h>

#include "rsyslog/carried_figures.h"

namespace {

using vexosyslog::CounterSets;

// Two reports of one instance; the second is the last whole one (it ends with "main Q"), and
// a third is still being written. Both forwarding actions of a target report their driver
// under one name.
const char kStatistics[] =
    "{ \"name\": \"vexoforward\", \"origin\": \"core.action\", \"processed\": 5 }\n"
    "{ \"name\": \"main Q\", \"origin\": \"core.queue\", \"size\": 0 }\n"
    "{ \"name\": \"vexoforward\", \"origin\": \"core.action\", \"processed\": 9, \"failed\": 1 }\n"
    "{ \"name\": \"vexoforward queue\", \"origin\": \"core.queue\", \"size\": 4, \"enqueued\": 20 "
    "}\n"
    "{ \"name\": \"TCP-127.0.0.1-514\", \"origin\": \"omfwd\", \"bytes.sent\": 100 }\n"
    "{ \"name\": \"TCP-127.0.0.1-514\", \"origin\": \"omfwd\", \"bytes.sent\": 30 }\n"
    "{ \"name\": \"main Q\", \"origin\": \"core.queue\", \"size\": 2 }\n"
    "{ \"name\": \"vexoforward\", \"origin\": \"core.action\", \"processed\": 99 }";

TEST(CarriedFigures, LastWholeReportIsAddedToWhatEarlierInstancesLeft) {
  const CounterSets ended = vexosyslog::lastReportSets(kStatistics);
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended.at("vexoforward").numbers.at("processed"), 9);
  EXPECT_EQ(ended.at("TCP-127.0.0.1-514").numbers.at("bytes.sent"), 130);
  EXPECT_EQ(ended.at("TCP-127.0.0.1-514").origin, "omfwd");

  CounterSets carried = vexosyslog::lastReportSets(vexosyslog::carriedText(ended));
  ASSERT_EQ(carried.size(), 4u) << vexosyslog::carriedText(ended);
  vexosyslog::addCarried(ended, &carried);
  EXPECT_EQ(carried.at("vexoforward").numbers.at("processed"), 18);
  EXPECT_EQ(carried.at("vexoforward").numbers.at("failed"), 2);
  EXPECT_EQ(carried.at("vexoforward queue").numbers.at("enqueued"), 40);
  EXPECT_EQ(carried.at("vexoforward queue").numbers.at("size"), 4);  // as it was last
  EXPECT_EQ(carried.at("TCP-127.0.0.1-514").numbers.at("bytes.sent"), 260);
}

// A dynamic counter set (the records cut to each destination's largest record, by id) is
// carried as the set's own counters, added to what earlier instances left.
TEST(CarriedFigures, DynamicCountersAreCarriedByTheirKeys) {
  const char kReport[] =
      "Mon Jan  4 08:17:29 2027: { \"name\": \"global\", \"origin\": \"dynstats\", "
      "\"values\": { \"vexotruncated.ops_overflow\": 0, \"vexotruncated.new_metric_add\": 2 } }\n"
      "Mon Jan  4 08:17:29 2027: { \"name\": \"vexotruncated\", \"origin\": "
      "\"dynstats.bucket\", \"values\": { \"2\": 6, \"3\": 1 } }\n"
      "Mon Jan  4 08:17:29 2027: { \"name\": \"main Q\", \"origin\": \"core.queue\", "
      "\"size\": 0 }\n";
  const CounterSets ended = vexosyslog::lastReportSets(kReport);
  ASSERT_EQ(ended.count("vexotruncated"), 1u);
  EXPECT_EQ(ended.at("vexotruncated").numbers.at("2"), 6);
  EXPECT_EQ(ended.at("vexotruncated").numbers.at("3"), 1);
  CounterSets carried = vexosyslog::lastReportSets(vexosyslog::carriedText(ended));
  ASSERT_EQ(carried.count("vexotruncated"), 1u) << vexosyslog::carriedText(ended);
  vexosyslog::addCarried(ended, &carried);
  EXPECT_EQ(carried.at("vexotruncated").numbers.at("2"), 12);
}

TEST(CarriedFigures, NoWholeReportCarriesNothing) {
  for (const char* text : {"", "{ \"name\": \"vexoforward\", \"processed\": 9 }\n",
                           "not statistics\n", "{ \"name\": \"main Q\", \"size\": 1 }"}) {
    EXPECT_TRUE(vexosyslog::lastReportSets(text).empty()) << text;
  }
}

}  // namespace
