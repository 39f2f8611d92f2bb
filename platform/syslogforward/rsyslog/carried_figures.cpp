// The carried delivery figures (carried_figures.h): the state directory's
// "impstats.carried.json", in rsyslog's own statistics form, so that the status reads it as it
// reads a report.
#include "carried_figures.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "names.h"
#include "run_record.h"
#include "service_internal.h"
#include "vexo/files.h"

namespace vexosyslog {
namespace {

// A statistics line: one flat object of string and integer members. False when it is none.
bool parseLine(const std::string& line, std::string* name, CounterSet* set) {
  size_t at = line.find('{');
  if (at == std::string::npos) return false;
  ++at;
  auto skip = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
  };
  auto quotedText = [&](std::string* out) {
    if (at >= line.size() || line[at] != '"') return false;
    const size_t end = line.find('"', at + 1);
    if (end == std::string::npos) return false;
    *out = line.substr(at + 1, end - at - 1);
    at = end + 1;
    return true;
  };
  name->clear();
  for (skip(); at < line.size() && line[at] != '}'; skip()) {
    std::string key, text;
    if (!quotedText(&key)) return false;
    while (at < line.size() && (line[at] == ' ' || line[at] == ':')) ++at;
    if (at < line.size() && line[at] == '"') {
      if (!quotedText(&text)) return false;
      if (key == "name") *name = text;
      if (key == "origin") set->origin = text;
      continue;
    }
    // A dynamic counter set's counters (`"values": { "2": 5 }`) count as the set's own.
    const bool nested = at < line.size() && line[at] == '{';
    if (nested) ++at;
    do {
      if (nested) {
        skip();
        if (at < line.size() && line[at] == '}') {
          ++at;
          break;
        }
        if (!quotedText(&key)) return false;
        while (at < line.size() && (line[at] == ' ' || line[at] == ':')) ++at;
      }
      char* end = nullptr;
      const long long value = strtoll(line.c_str() + at, &end, 10);
      if (end == line.c_str() + at) return false;
      set->numbers[key] = value;
      at = static_cast<size_t>(end - line.c_str());
    } while (nested);
  }
  return !name->empty();
}

// Numbers that say how a queue stands, not what happened: kept as they were last.
bool isGauge(const std::string& field) { return field == "size" || field == "maxqsize"; }

std::string carriedPath(const ServiceConfig& config) { return statePath(config, kCarriedStats); }

// The set names of one destination's parts and, unless another one in `kept` shares its
// target, of its driver.
std::vector<std::string> namesOf(const Destination& d, const std::vector<Destination>& kept) {
  const DestinationNames n = destinationNames(d.id);
  std::vector<std::string> names = {n.ruleset, n.ruleset + "[DA]", n.action, n.spool, n.spoolQueue};
  bool shared = false;
  for (const Destination& k : kept) shared = shared || sameTarget(k, d);
  if (!shared) names.push_back(driverName(d));
  return names;
}

}  // namespace

CounterSets lastReportSets(const std::string& text) {
  CounterSets report, last;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string name;
    CounterSet set;
    if (parseLine(text.substr(start, end - start), &name, &set)) {
      // Both actions of a target report their driver under one name: a sum.
      auto same = report.find(name);
      if (same != report.end()) {
        for (const auto& number : set.numbers) same->second.numbers[number.first] += number.second;
      } else {
        report[name] = set;
      }
      if (name == kMainQueueName) {
        last = std::move(report);
        report.clear();
      }
    }
    start = end + 1;
  }
  return last;
}

void addCarried(const CounterSets& ended, CounterSets* carried) {
  for (const auto& entry : ended) {
    CounterSet& into = (*carried)[entry.first];
    into.origin = entry.second.origin;
    for (const auto& number : entry.second.numbers) {
      into.numbers[number.first] =
          isGauge(number.first) ? number.second : into.numbers[number.first] + number.second;
    }
  }
}

std::string carriedText(const CounterSets& carried) {
  std::string text, mainQueue;
  for (const auto& entry : carried) {
    std::string line =
        "{ \"name\": \"" + entry.first + "\", \"origin\": \"" + entry.second.origin + "\"";
    for (const auto& number : entry.second.numbers)
      line += ", \"" + number.first + "\": " + std::to_string(number.second);
    line += " }\n";
    (entry.first == kMainQueueName ? mainQueue : text) += line;
  }
  // A report ends with the main queue's set: without one, there is none.
  if (mainQueue.empty()) mainQueue = "{ \"name\": \"" + std::string(kMainQueueName) + "\" }\n";
  return text + mainQueue;
}

std::string statisticsText(const ServiceConfig& config) {
  std::string text = vexo::readSmallFile(statePath(config, kStatsPrevious));
  // A line cut off halfway stays a line of its own, which no reader takes for a set.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text + vexo::readSmallFile(statePath(config, kStatsLog));
}

bool carryFigures(const ServiceConfig& config) {
  const CounterSets ended = lastReportSets(statisticsText(config));
  if (ended.empty()) return true;
  CounterSets carried = lastReportSets(vexo::readSmallFile(carriedPath(config)));
  addCarried(ended, &carried);
  return static_cast<bool>(
      vexo::writeFileAtomic(carriedPath(config), carriedText(carried), 0644, 0));
}

void keepCarriedOf(const std::vector<Destination>& running, const std::vector<Destination>& next,
                   const ServiceConfig& config) {
  // Nothing tells what ran: nothing is known to be unchanged.
  if (running.empty()) {
    removeCarried(config);
    return;
  }
  CounterSets carried = lastReportSets(vexo::readSmallFile(carriedPath(config)));
  if (carried.empty()) return;
  std::vector<Destination> kept, changed;
  for (const Destination& was : running) {
    const Destination* now = destinationById(next, was.id);
    (now != nullptr && sameTarget(*now, was) ? kept : changed).push_back(was);
  }
  if (changed.empty()) return;
  for (const Destination& d : changed) {
    for (const std::string& name : namesOf(d, kept)) carried.erase(name);
  }
  vexo::writeFileAtomic(carriedPath(config), carriedText(carried), 0644, 0);
}

void removeCarried(const ServiceConfig& config) { unlink(carriedPath(config).c_str()); }

}  // namespace vexosyslog
