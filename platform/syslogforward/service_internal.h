// What the forwarding service's parts share among themselves: the files of its state
// directory, the supervisor's and the instance's identity, and the instance's stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "service.h"
#include "vexo/unique_fd.h"

namespace vexosyslog {

using Fd = vexo::UniqueFd;

// Files of the state directory.
inline constexpr char kSupervisorState[] = "supervisor";  // written by the supervisor
inline constexpr char kLastCommand[] = "last-command";
// The records that waited for one server when a start changed the first destination's server:
// the spool then hands them to the new one.
inline constexpr char kHandedOver[] = "handed-over";
inline constexpr char kNotifySocket[] = "notify.sock";  // where an instance says it is ready
// The status warns once the spool holds this share of its bound.
inline constexpr int kSpoolWarnPercent = 80;
// Keys of the supervisor's state file: the losses of earlier instances under this supervisor
// (their statistics end with them) and of rsyslog's messages that were cut off.
inline constexpr char kLostSpoolFull[] = "lost_spool_full";
inline constexpr char kLostQueueFull[] = "lost_queue_full";
inline constexpr char kLostRateLimited[] = "lost_rate_limited";
inline constexpr char kLostRateLimitedSince[] = "lost_rate_limited_since";
inline constexpr char kLostJournalSuppressed[] = "lost_journal_suppressed";
inline constexpr char kLostJournalSuppressedSince[] = "lost_journal_suppressed_since";
// Crashes of the instance (killed by a signal), when the first was, and at most how many
// records they lost at any one destination, summed.
inline constexpr char kLostCrashes[] = "lost_crashes";
inline constexpr char kLostCrashSince[] = "lost_crash_since";
inline constexpr char kLostCrashUpTo[] = "lost_crash_up_to";
// Records a removal of a destination dropped (records, since): written by the destinations
// API, read by the status; gone when forwarding starts afresh.
inline constexpr char kRemovedDropped[] = "removed-dropped";

// The supervisor's option that names the pid file: how its instance is told apart.
inline constexpr char kPidFileOption[] = "--pid-file";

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

// The severities named by the filter, in ascending order, without repeats: words separated
// by commas, blanks (spaces, tabs) around a word and empty items ignored, case ignored.
// False with a reason naming the first word that is not a severity: a filter that cannot
// be honoured must not forward every severity instead.
bool severitiesOf(const std::string& filter, std::vector<int>* severities, std::string* reason);
// A program's output for a log line: printable, one line, bounded.
std::string oneLine(const std::string& output);
// Makes the directories an instance needs (its configuration's, pid file's, queue's, input
// socket's and state's); false with errno set when one cannot be made.
bool makeInstanceDirectories(const ServiceConfig& config);

// The command lock's descriptor while this thread runs a command under it, else -1: a
// supervisor that the command starts holds it too until it has written its state.
int commandLockFd();
// Writes the record of what runs (run_record.h) for the instance that runs now, started for
// the stored destinations `all` with the configuration of `hash`; a failure is logged.
void recordWhatRuns(const std::vector<Destination>& all, const std::string& hash,
                    const ServiceConfig& config);
// Whether a further destination of `all` is on.
bool hasFurtherOn(const std::vector<Destination>& all);
// Destination 1 of `all` (a default one, off, when it holds none).
Destination firstOf(const std::vector<Destination>& all);
// "127.0.0.1 port 5514 (tcp)" alone, or with the further destinations: "... and destination
// 2: 127.0.0.1 port 5515 (udp)", as outcomes name what a start forwards to.
std::string targetsText(const std::vector<Destination>& all);

// Whether a socket (and not something else) is at `path`.
bool isSocket(const std::string& path);

}  // namespace vexosyslog
