// rsyslog as the forwarding engine (engine.h): its checker (-N1), its foreground command line,
// and the files its instance writes in the state directory (its statistics, impstats, and its
// own messages): made readable, kept small, read for what an ended instance lost and counted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "carried_figures.h"
#include "engine.h"
#include "names.h"
#include "vexo/files.h"
#include "vexo/processes.h"

namespace vexosyslog {
namespace {

void removeFiles(const ServiceConfig& config) {
  unlink(statePath(config, kStatsLog).c_str());
  unlink(statePath(config, kStatsPrevious).c_str());
  unlink(statePath(config, kEngineMessages).c_str());
}

}  // namespace

const char* engineName() { return "rsyslogd"; }

bool engineCheck(const std::string& path, const ServiceConfig& config, std::string* complaint) {
  std::string output;
  if (vexo::runProgram({config.rsyslogd, "-N1", "-f", path}, 30000, &output) == 0) return true;
  *complaint = oneLine(output);
  return false;
}

std::vector<std::string> engineCommandLine(const ServiceConfig& config) {
  return {config.rsyslogd, "-n", "-f", config.confFile, "-i", config.pidFile};
}

void engineFilesReady(const ServiceConfig& config) {
  // rsyslog would create its statistics file 0600 (it keeps a file's mode).
  for (const char* name : {kStatsLog, kEngineMessages}) {
    Fd made(open(statePath(config, name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (made.get() >= 0) fchmod(made.get(), 0644);
  }
}

void engineBoundFiles(const ServiceConfig& config, EngineLosses* cut) {
  *cut = EngineLosses();
  // The latest figures move to the previous file, and rsyslog (which appends) goes on at the
  // start of the emptied one.
  const std::string stats = statePath(config, kStatsLog);
  struct stat st;
  if (stat(stats.c_str(), &st) == 0 && st.st_size > kStatsLogMax) {
    const std::string previous = statePath(config, kStatsPrevious);
    // Best effort: a file that cannot be emptied is tried again at the next tick.
    if (vexo::writeFileAtomic(previous, vexo::readSmallFile(stats), 0644, 0)) {
      (void)!truncate(stats.c_str(), 0);
    }
  }
  const std::string messages = statePath(config, kEngineMessages);
  if (stat(messages.c_str(), &st) == 0 && st.st_size > kStatsLogMax) {
    // What its messages counted as lost is kept before they are cut off.
    const std::string text = vexo::readSmallFile(messages);
    if (truncate(messages.c_str(), 0) == 0) {
      cut->rateLimited = rateLimitedIn(text, &cut->rateLimitedSince);
      cut->journalSuppressed = journalSuppressedIn(text, &cut->journalSuppressedSince);
      // That a queue's file could not be written (its losses are bounded from it, "No space
      // left on device") stays for the status, once for each file, and so do the latest
      // messages (a destination that still fails is said to, with its reason).
      const std::string kept = firstNoSpaceLines(text) + lastMessageLines(text, kStatsLogMax / 4);
      Fd file(open(messages.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (!kept.empty() && file.get() >= 0) (void)!write(file.get(), kept.data(), kept.size());
    }
  }
}

bool engineInstanceEnded(const ServiceConfig& config, const std::vector<Destination>& ran,
                         bool crashed, EngineLosses* lost) {
  *lost = EngineLosses();
  // Its last report may lie in the previous file still, when it ended soon after a cut.
  discardedIn(statisticsText(config), &lost->spoolFull, &lost->queueFull);
  const std::string messages = vexo::readSmallFile(statePath(config, kEngineMessages));
  lost->rateLimited = rateLimitedIn(messages, &lost->rateLimitedSince);
  lost->journalSuppressed = journalSuppressedIn(messages, &lost->journalSuppressedSince);
  const bool kept = carryFigures(config);
  removeFiles(config);
  // Every destination's queues, whichever ran: a queue left by an earlier layout is read by
  // the next instance that has it.
  std::vector<std::string> queues;
  for (int id = kFirstDestination; id <= kMaxDestination; ++id) {
    const DestinationNames names = destinationNames(id);
    queues.push_back(names.memoryFile);
    queues.push_back(names.spoolFile);
  }
  const std::map<std::string, long long> cut = cutQueueFilesToBookkeeping(config, queues);
  if (crashed) lost->crashUpTo = crashLossBound(ran, config, cut);
  return kept;
}

void engineForget(const ServiceConfig& config) {
  removeFiles(config);
  removeCarried(config);
}

void engineKeepFiguresOf(const std::vector<Destination>& running,
                         const std::vector<Destination>& next, const ServiceConfig& config) {
  keepCarriedOf(running, next, config);
}

long long engineQueuedFor(int id, const ServiceConfig& config) { return queuedFor(id, config); }

long long engineDropQueuesOf(int id, const ServiceConfig& config) {
  return dropQueuesOf(id, config);
}

long long engineWaitingForFirst(const ServiceConfig& config) {
  return waitingIn(statisticsText(config));
}

}  // namespace vexosyslog
