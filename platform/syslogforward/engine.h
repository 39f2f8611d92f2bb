// The forwarding engine as the service's commands, its supervisor and its status see it: what
// it is told (render a configuration for a set of destinations, check it, run an instance of
// it) and what it answers (what an instance lost, its delivery figures, its failures) as the
// service's own types. rsyslog is its one implementation (rsyslog/); its configuration
// language, its statistics, its drivers' names and its files live there only.
#pragma once

#include <string>
#include <vector>

#include "destination.h"
#include "service.h"

namespace vexosyslog {

// The engine's program, as messages name it ("rsyslogd refused the configuration: ...").
const char* engineName();

// (The renderer is renderForwardConfig, service.h.)

// Checks the configuration file at `path` as an instance would read it. False with the
// engine's complaint (printable, one line, bounded).
bool engineCheck(const std::string& path, const ServiceConfig& config, std::string* complaint);

// The command line that runs one instance in the foreground with `config`'s configuration and
// pid file, handed the held input socket (LISTEN_FDS) and telling when it is ready (READY=1).
std::vector<std::string> engineCommandLine(const ServiceConfig& config);
// The environment variable that names each instance, set anew whenever one is started (16
// random hex digits): the identity that numbered records carry beside their numbers, so a
// collector tells an instance that started counting again from records that went missing.
inline constexpr char kInstanceIdEnvironment[] = "VEXO_INSTANCE_ID";

// What an instance lost by the engine's own counts: the records its queues discarded (its
// spools full, a memory queue full) and the messages of its own that its rate limiter dropped,
// with the time of the first (0: none); and, on the device, the records that journald's rate
// limit dropped before the journal it reads, as journald said, with the time of the first.
struct EngineLosses {
  long long spoolFull = 0, queueFull = 0, rateLimited = 0, rateLimitedSince = 0;
  long long journalSuppressed = 0, journalSuppressedSince = 0;
  // An instance that crashed: at most how many records it lost at any one destination (what
  // it had accepted and not yet handed on nor saved); 0 for one that ended as it should.
  long long crashUpTo = 0;
};

// Before an instance starts: the files it writes for the status are readable by its readers.
void engineFilesReady(const ServiceConfig& config);
// While it runs (the supervisor's tick): its files are kept small; what was counted in what
// was cut from them is in `cut`.
void engineBoundFiles(const ServiceConfig& config, EngineLosses* cut);
// An instance ended under its supervisor: what it lost (`lost`), and its delivery figures
// carried over for the next instance; its files removed, its queues' files made whole for the
// next. `crashed`: it was killed (a signal ended it) while forwarding to `ran` (empty: not
// known). False when its figures could not be kept.
bool engineInstanceEnded(const ServiceConfig& config, const std::vector<Destination>& ran,
                         bool crashed, EngineLosses* lost);
// A start with a new supervisor: nothing of earlier instances counts.
void engineForget(const ServiceConfig& config);
// A restart, before the next instance starts: the carried figures of each destination it
// forwards to as `running` (what ran) did are kept, the others' dropped (all of them when
// `running` is empty: nothing tells what ran).
void engineKeepFiguresOf(const std::vector<Destination>& running,
                         const std::vector<Destination>& next, const ServiceConfig& config);
// The records that wait on disk for destination `id` (its queues' files, as of their last
// bookkeeping).
long long engineQueuedFor(int id, const ServiceConfig& config);
// Destination `id` was removed and no instance forwards to it: its queues' files go (a
// destination added later under its id starts afresh); the records they held.
long long engineDropQueuesOf(int id, const ServiceConfig& config);
// The records that wait in the running instance for destination 1 (in memory and spooled).
long long engineWaitingForFirst(const ServiceConfig& config);

}  // namespace vexosyslog
