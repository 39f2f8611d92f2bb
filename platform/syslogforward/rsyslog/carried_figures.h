// The delivery figures that outlive an instance: when an instance ends under its supervisor
// (a restart, a crash), its last statistics are added to those of the instances before it
// under the same supervisor, so that a restart shows no zeros and no "not known" for the
// destinations that did not change. A destination that changed starts afresh.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service.h"

namespace vexosyslog {

// One counter set of rsyslog's statistics: its origin and its numbers.
struct CounterSet {
  std::string origin;
  std::map<std::string, long long> numbers;
};
using CounterSets = std::map<std::string, CounterSet>;

// The counter sets of the last whole report in `text` (rsyslog's statistics, one object a
// line; a report ends with the main queue's set). None when there is no whole report.
CounterSets lastReportSets(const std::string& text);
// Adds an ended instance's last report to `carried`: its counters added, its gauges (queue
// sizes) as they were last.
void addCarried(const CounterSets& ended, CounterSets* carried);
// The carried sets as a file in the statistics' own form, the main queue's set last.
std::string carriedText(const CounterSets& carried);

// The statistics the running or ended instance wrote, oldest first: what a cut moved to the
// previous file, then the current file (empty for a while after a cut).
std::string statisticsText(const ServiceConfig& config);

// The supervisor, once an instance has ended: its last report (in the statistics files) added
// to the carried figures. False when they could not be written.
bool carryFigures(const ServiceConfig& config);
// A restart, before the new instance starts: the carried figures of the destinations that it
// no longer forwards to as `running` did are dropped, those of the others kept (all are
// dropped when `running` is empty: nothing tells what ran).
void keepCarriedOf(const std::vector<Destination>& running, const std::vector<Destination>& next,
                   const ServiceConfig& config);
// A new supervisor: nothing is carried.
void removeCarried(const ServiceConfig& config);

}  // namespace vexosyslog
