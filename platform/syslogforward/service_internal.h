// What the forwarding service's parts share among themselves: the files of its state
// directory, the supervisor's and the instance's identity, and the instance's stop.
#pragma once

#include <sys/types.h>

#include <string>

#include "service.h"
#include "vexo/unique_fd.h"

namespace vexosyslog {

using Fd = vexo::UniqueFd;

// Files of the state directory.
inline constexpr char kSupervisorState[] = "supervisor";  // written by the supervisor
inline constexpr char kInstanceTarget[] = "target";       // the running instance's target
inline constexpr char kLastCommand[] = "last-command";
// The records that waited for one server when a start changed the first destination's server:
// the spool then hands them to the new one.
inline constexpr char kHandedOver[] = "handed-over";
inline constexpr char kNotifySocket[] = "notify.sock";  // where an instance says it is ready
// The first line of the instance's configuration when the first destination forwards:
// "# instance target: SERVER PORT PROTOCOL SSL FORMAT". The supervisor keeps it in its state
// (key "target") for the instance it starts with that file.
inline constexpr char kTargetLine[] = "# instance target: ";
// A line of the configuration for each further destination the instance forwards to:
// "# destination N target: SERVER PORT PROTOCOL SSL FORMAT". The supervisor keeps them in its
// state (key "target_N", and "destinations": the ids, blank-separated) for the instance it
// starts with that file.
inline constexpr char kDestinationLine[] = "# destination ";
inline constexpr char kDestinationTargetWords[] = " target: ";
inline constexpr char kRunningDestinations[] = "destinations";
// "SERVER PORT PROTOCOL SSL FORMAT" of a destination, as those lines name its target. The
// server passed the form check: no blank, no control character.
std::string targetFields(const Destination& d);
inline constexpr char kStatsLog[] = "impstats.json";  // rsyslog's own statistics
inline constexpr char kStatsPrevious[] = "impstats.prev.json";
// rsyslog's own messages about the instance (its failures to reach the server among them).
inline constexpr char kEngineMessages[] = "rsyslog.log";
// The names that rsyslog's statistics report the instance's parts by: the configuration
// names them, the status reads their figures. The input's ruleset queue (its spill to disk
// is "<name>[DA]"), the forwarding action, and the spool action with its queue.
inline constexpr char kInputQueueName[] = "vexoforward queue";
inline constexpr char kForwardActionName[] = "vexoforward";
inline constexpr char kSpoolActionName[] = "vexospool";
inline constexpr char kSpoolQueueName[] = "vexospool queue";
// The status warns once the spool holds this share of its bound.
inline constexpr int kSpoolWarnPercent = 80;
// rsyslog's main queue, as its statistics name it.
inline constexpr char kMainQueueName[] = "main Q";
// On the device: the ruleset that drops what reaches the input socket (the journal is the
// feed there).
inline constexpr char kRelayCopiesRuleset[] = "vexoforward relay copies";
// What rsyslog says when its rate limiter dropped messages ("N messages lost due to
// rate-limiting"): its own messages, since the device's records have no rate limit.
inline constexpr char kRateLimitedText[] = " messages lost due to rate-limiting";
// What journald says when its rate limit dropped a unit's records before the journal, from
// which the device's instance reads them ("Suppressed N messages from UNIT"): kept beside
// rsyslog's messages by the instance.
inline constexpr char kJournalSuppressedText[] = "Suppressed ";
// Keys of the supervisor's state file: the losses of earlier instances under this supervisor
// (their statistics end with them) and of rsyslog's messages that were cut off.
inline constexpr char kLostSpoolFull[] = "lost_spool_full";
inline constexpr char kLostQueueFull[] = "lost_queue_full";
inline constexpr char kLostRateLimited[] = "lost_rate_limited";
inline constexpr char kLostRateLimitedSince[] = "lost_rate_limited_since";
inline constexpr char kLostJournalSuppressed[] = "lost_journal_suppressed";
inline constexpr char kLostJournalSuppressedSince[] = "lost_journal_suppressed_since";

// Which of the instance's queues a set of rsyslog's statistics names: a destination's spool,
// a queue that holds the device's records in memory, or another (rsyslog's own messages').
enum class QueueKind { Spool, Memory, Other };
QueueKind queueKind(const std::string& name);
// The records discarded by every destination's spool and by the memory queues that hold the
// device's records, by the last report of rsyslog's statistics in `text`.
void discardedIn(const std::string& text, long long* spoolFull, long long* queueFull);
// The records waiting in the first destination's queues (memory and spool), by the last
// report of rsyslog's statistics in `text`.
long long waitingIn(const std::string& text);
// The messages rsyslog's rate limiter dropped, by its messages in `text` (lines "SECONDS
// MESSAGE"), and the time of the first such line (0: none).
long long rateLimitedIn(const std::string& text, long long* since);
// The records journald's rate limit dropped, by its lines "SECONDS Suppressed N messages
// from UNIT" in `text`, and the time of the first such line (0: none).
long long journalSuppressedIn(const std::string& text, long long* since);
// The names of one destination's parts in the configuration and in rsyslog's statistics:
// its ruleset (whose memory queue's spill to disk is "<ruleset>[DA]"), its forwarding action,
// its spool action with its queue, and the queues' file names. Destination 1's are the
// names above.
struct DestinationNames {
  std::string ruleset, action, spool, spoolQueue, memoryFile, spoolFile;
};
DestinationNames destinationNames(int id);

// Above this size the supervisor moves the statistics aside and starts the file anew.
inline constexpr long kStatsLogMax = 32 * 1024;

// The supervisor's option that names the pid file: how its instance is told apart.
inline constexpr char kPidFileOption[] = "--pid-file";

// One queue of the instance, as rsyslog's queue.* parameters of a ruleset() or action().
struct QueueLayout {
  const char* type = "LinkedList";  // "LinkedList" (memory) or "Disk"
  std::string fileName;             // its files in the work directory; empty: memory only
  int records = 0;                  // queue.size
  int dequeueBatch = 0;             // records a worker takes at once; 0: rsyslog's default
  int checkpointInterval = 0;       // a disk queue's bookkeeping every this many records
  bool saveOnShutdown = false;      // what still waits at a stop is kept in its files
  // How long a full queue holds its writer back before it discards the record (0: at once).
  int timeoutEnqueueMs = 2000;
  std::string maxDiskSpace;  // a disk queue's bound ("256m"); empty: none
};

// The memory queue in front of a destination's forwarding action (docs/forwarding.md, "The
// queues"): small, so that a crash loses a few hundred records at most.
QueueLayout inputQueueLayout();
// A destination's spool: the disk queue (files `fileName`.*) of the action that runs while
// the forwarding action is suspended, bounded by `config.queueMaxDiskSpace`.
QueueLayout spoolQueueLayout(const std::string& fileName, const ServiceConfig& config);
// The queue's parameters for a ruleset() or action() statement, each on the lines it needs
// (`indent` before each, every value quoted), or false when a value cannot be quoted.
bool queueParameters(const QueueLayout& queue, const std::string& indent, std::string* out);

std::string statePath(const ServiceConfig& config, const char* name);

// The supervisor of this service (its pid from its state file, alive, running with this
// service's pid file), or 0.
pid_t supervisorPid(const ServiceConfig& config);

// Starts the supervisor in a session of its own; its pid, or 0 with `why` set.
// `commandLock` (or -1): the command lock's descriptor, which the supervisor holds with the
// command until it has written its state, so that no later command (after this one was
// killed, say) misses the supervisor this one started.
pid_t spawnSupervisor(const ServiceConfig& config, int commandLock, std::string* why);
// Asks the supervisor to start no further instance and waits until it says so. The
// instance it runs (0: none) in `instance`; false when it did not answer in time.
bool holdSupervisor(pid_t supervisor, const ServiceConfig& config, pid_t* instance);
// Asks the supervisor to pause (keep the input socket, start no instance until resumed) and
// waits until it says so; the instance it runs in `instance`. False when it did not answer.
bool pauseSupervisor(pid_t supervisor, const ServiceConfig& config, pid_t* instance);

// Stops the instance `pid` as a stop does: waits for its input socket to be read (when
// `drain`: a restart keeps the socket, and what waits in it, for the next instance), SIGTERM,
// SIGKILL after the bound. False when it could not be ended.
bool stopInstance(pid_t pid, const ServiceConfig& config, bool drain);

// Whether a socket (and not something else) is at `path`.
bool isSocket(const std::string& path);

}  // namespace vexosyslog
