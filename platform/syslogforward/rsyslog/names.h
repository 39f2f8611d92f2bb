// What only the rsyslog engine knows (behind engine.h): the files its instance writes in the
// state directory, the names its configuration gives the instance's parts and its statistics
// report them by, its queues' layout, and how its statistics and messages are read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service_internal.h"

namespace vexosyslog {

inline constexpr char kStatsLog[] = "impstats.json";  // rsyslog's own statistics
inline constexpr char kStatsPrevious[] = "impstats.prev.json";
// What ended instances counted, carried over by their supervisor (carried_figures.h).
inline constexpr char kCarriedStats[] = "impstats.carried.json";
// rsyslog's own messages about the instance (its failures to reach the server among them).
inline constexpr char kEngineMessages[] = "rsyslog.log";
// The names that rsyslog's statistics report the instance's parts by: the configuration
// names them, the status reads their figures. The input's ruleset queue (its spill to disk
// is "<name>[DA]"), the forwarding action, and the spool action with its queue.
inline constexpr char kInputQueueName[] = "vexoforward queue";
inline constexpr char kForwardActionName[] = "vexoforward";
inline constexpr char kSpoolActionName[] = "vexospool";
inline constexpr char kSpoolQueueName[] = "vexospool queue";
// How a TCP or TLS connection whose peer vanished silently is noticed: the kernel probes
// it after this long idle, this often, and closes it after this many probes unanswered.
inline constexpr int kKeepAliveTimeSeconds = 20;
inline constexpr int kKeepAliveIntervalSeconds = 5;
inline constexpr int kKeepAliveProbes = 4;
// The longest an idle connection to a vanished peer stays open.
inline constexpr int kSilentPeerBoundSeconds =
    kKeepAliveTimeSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes;
// rsyslog's main queue, as its statistics name it.
inline constexpr char kMainQueueName[] = "main Q";
// The statistics (a dynamic counter set, one counter a destination by its id) of the records
// cut to their destination's largest record.
inline constexpr char kTruncatedStats[] = "vexotruncated";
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
// What rsyslog says when a queue file cannot be written for want of space: "file
// 'DIR/NAME.00000002'[7] write error - ... OS error: No space left on device".
inline constexpr char kNoSpaceText[] = "No space left on device";
// Of rsyslog's messages in `text` (lines "SECONDS MESSAGE"), the first that says a file could
// not be written for want of space, for each file named: kept when the messages are cut.
std::string firstNoSpaceLines(const std::string& text);
// The last whole lines of rsyslog's messages in `text`, at most `maxBytes`, without those
// counted as losses when the messages are cut (rate limited, suppressed, no space): kept when
// the messages are cut, so that a destination that still fails is still said to.
std::string lastMessageLines(const std::string& text, size_t maxBytes);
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
// Whether destination `d` (with its `backups`) is forwarded by its spool's action alone: RELP
// with no backup, whose records all wait on disk until the server acknowledges them (no
// forwarding action in front of the spool, which would hand the record in hand to the spool
// at a break and lose it between the two).
bool acknowledgedAlone(const Destination& d, const std::vector<const Destination*>& backups);
// The name rsyslog's statistics give the driver of a destination's forwarding actions
// ("TCP-host-port", "UDP-host-port"; TLS is TCP).
std::string driverName(const Destination& d);

// Above this size the supervisor moves the statistics aside and starts the file anew.
inline constexpr long kStatsLogMax = 32 * 1024;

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
  std::string maxDiskSpace;    // a disk queue's bound ("256m"); empty: none
  long long maxFileBytes = 0;  // the size at which it goes on in a new file; 0: rsyslog's
};

// The memory queue in front of a destination's forwarding action (docs/forwarding.md, "The
// queues"): small, so that a crash loses a few hundred records at most.
QueueLayout inputQueueLayout();
// The bound of each of a destination's queues on disk: its own, or the service's
// (`config.queueMaxDiskSpace`).
std::string spoolBound(const Destination& d, const ServiceConfig& config);
// A destination's ruleset queue beside other destinations: a disk queue (files `fileName`.*)
// within the destination's bound, where its records wait while its server takes them more
// slowly than they come; full, it discards at once (counted), so it never holds up its feeder.
QueueLayout destinationQueueLayout(const std::string& fileName, const Destination& d,
                                   const ServiceConfig& config);
// A destination's spool: the disk queue (files `fileName`.*) of the action that runs while
// the forwarding action is suspended, within the destination's bound.
QueueLayout spoolQueueLayout(const std::string& fileName, const Destination& d,
                             const ServiceConfig& config);
// The bytes of a size in rsyslog's words ("1000000", "256m": lower case suffixes decimal,
// upper case binary); 0 when it is none.
long long sizeBytes(const std::string& size);
// `text` in rsyslog's double quotes (backslash and quote escaped); false for text with control
// characters, which never reach the configuration.
bool quoted(const std::string& text, std::string* out);
// After an instance ended: the files of each disk queue named in `names` (its files
// `NAME.*` in the work directory) cut back to what its bookkeeping file (.qi) says was
// written, and those of a queue without bookkeeping removed. A killed instance wrote on past
// its last bookkeeping, and 8.2302 then reads those bytes as the next records in place of
// those that the next instance writes there, which wait until as many more come after them.
// Returns the records cut, by queue.
std::map<std::string, long long> cutQueueFilesToBookkeeping(const ServiceConfig& config,
                                                            const std::vector<std::string>& names);
// The records that wait in destination `id`'s queue files, as their bookkeeping says (exact
// once no instance has them: a stopped one saved them).
long long queuedFor(int id, const ServiceConfig& config);
// Removes destination `id`'s queue files, which no instance has (it was removed): the records
// they held.
long long dropQueuesOf(int id, const ServiceConfig& config);
// At most how many records a crash of an instance forwarding to `ran` (empty: not known) can
// lose at any one destination, when `cut` records were cut from its queues' files: what its
// memory queues and batches held, and the unsaved ends of its queues on disk.
long long crashLossBound(const std::vector<Destination>& ran, const ServiceConfig& config,
                         const std::map<std::string, long long>& cut);
// The queue's parameters for a ruleset() or action() statement, each on the lines it needs
// (`indent` before each, every value quoted), or false when a value cannot be quoted.
bool queueParameters(const QueueLayout& queue, const std::string& indent, std::string* out);

}  // namespace vexosyslog
