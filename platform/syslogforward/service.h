// The forwarding service: a private rsyslogd whose configuration is generated from the
// syslog client settings. Its paths are injectable so that tests run instances of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "destinations.h"
#include "host/vexosyslogsetting.h"
#include "setting_impl.h"
#include "transport.h"
#include "vexo/root.h"

namespace vexosyslog {

// Where an instance keeps its files, and its time bounds. The defaults are the device's.
struct ServiceConfig {
  ServiceConfig();  // the device's paths
  // VEXO_ROOT "/etc/vexosyslog/client.conf": the stored settings that a command applies
  std::string settingsFile;
  // VEXO_DESTINATIONS_FILE: the further destinations that a command applies with it (empty:
  // none)
  std::string destinationsFile;
  std::string rsyslogd;
  std::string confFile;     // VEXO_FORWARD_CONF_FILE
  std::string pidFile;      // VEXO_FORWARD_PID_FILE
  std::string workDir;      // VEXO_FORWARD_WORK_DIR: the queue's files
  std::string inputSocket;  // VEXO_FORWARD_SOCKET, never the system log socket
  // VEXO_LOG_SOCKET: where rsyslog's own messages about the instance go (empty: nowhere)
  std::string logSocket;
  std::string caFile;      // kClientCAFile
  std::string clientCert;  // kDeviceClientCert, presented with clientKey when both exist
  std::string clientKey;
  // VEXO_DESTINATIONS_TLS_DIR: each destination's own CA, client certificate and key
  // (destination_tls.h)
  std::string tlsDir;
  std::string deviceCA;            // the device's CA, that signed clientCert (status report only)
  int resumeIntervalSeconds = 10;  // retry interval of a suspended forwarding action
  std::string queueMaxDiskSpace = "256m";
  int startWaitMs = 10000;  // until the new instance must be up
  int drainWaitMs = 3000;   // before SIGTERM, for the instance to read its input socket
  int stopWaitMs = 10000;   // after SIGTERM, before SIGKILL
  // The program that runs the instance in the foreground and starts it again when it dies.
  std::string supervisor;        // VEXO_SUPERVISOR_PROGRAM
  std::string stateDir;          // VEXO_FORWARD_STATE_DIR: status, statistics, last outcomes
  int statsIntervalSeconds = 5;  // how often rsyslog writes its statistics
  int restartDelayMs = 500;      // after an instance died
  // The backoff's bound while it keeps dying: no instance reads the input socket for longer.
  int restartDelayMaxMs = 5000;
  int stableMs = 60000;   // an instance that ran this long starts the backoff afresh
  int holdWaitMs = 3000;  // for the supervisor to take a stop request
  // Where the instance keeps its place in the systemd journal, from which it then reads the
  // device's records (imjournal); empty: it reads only its input socket. The device's:
  // VEXO_ROOT "/var/spool/vexosyslog/journal.state" in the device build, empty in sandboxes.
  std::string journalState;
  // The systemd unit that runs the supervisor when systemd runs the machine; empty: the
  // service starts the supervisor itself (always, in sandboxes).
  std::string systemdUnit;
  std::string systemctl = "/bin/systemctl";
};

// The stored destinations, as every command applies them: destination 1 from the settings
// file `settingsFile`, then the further ones of `config.destinationsFile` (none without one),
// each file parsed once. False with `why` set when a file cannot be read.
bool loadStoredDestinations(const std::string& settingsFile, const ServiceConfig& config,
                            std::vector<Destination>* all, std::string* why);
// Destination 1 from the syslog client's settings as given, then the further destinations of
// `config.destinationsFile` (what a command with given settings applies); false when that file
// cannot be read.
bool destinationsWith(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                      std::vector<Destination>* all);

// The rsyslog configuration for the destinations `all` (destination 1 first, as stored, then
// the further ones), or false with a reason: each enabled one that is no backup has a ruleset
// and queues of its own, its backups tried after its forwarding action. The reason quotes no
// input except an unknown severity filter word (printable, bounded); a further destination's
// starts "destination N: ".
bool renderForwardConfig(const std::vector<Destination>& all, const ServiceConfig& config,
                         std::string* text, std::string* reason);
// The same for destination 1 alone, from the syslog client's settings.
bool renderForwardConfig(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                         std::string* text, std::string* reason);
// The stored destinations `all` as they are rendered: destination 1 is enabled when its switch
// is on, and also when no further one is (alone, it is what the instance is started for).
std::vector<Destination> renderedDestinations(const std::vector<Destination>& all);
// The enabled backups of destination `id` among `all`, in the order they are tried: each
// one's own backups right after it, lowest id first; a disabled one is left out, its own
// backups stay.
void backupChain(int id, const std::vector<Destination>& all,
                 std::vector<const Destination*>* chain, int depth = 0);
// The destinations the instance for the stored destinations `stored` forwards to: each
// primary on and its backups on, as rendered, in id order.
std::vector<Destination> forwardedDestinations(const std::vector<Destination>& stored);
// The destination whose records `d` stands in for, among `all`: the top of its chain of
// primaries (itself when it is no backup).
const Destination& primaryOf(const Destination& d, const std::vector<Destination>& all);
// The destinations of `all` that take the input's records: those on that are no backup.
std::vector<const Destination*> primariesOf(const std::vector<Destination>& all);
// Whether any stored destination takes records: destination 1 is on, or a further one that is
// no backup. The instance runs exactly then.
bool forwardsAny(const std::vector<Destination>& all);
// One rule of a destination's values. The rules are judged in the order that decides which
// fault wins: the server's form, the port's range, the severity filter's words, the fixed
// host name, the TLS permitted names and pinned fingerprints (the
// transport and the format are judged where their text is parsed, at the edge).
struct DestinationRule {
  const char* field;  // the value's name in the web API ("server", "port", "level_filter")
  // True when `d`'s value keeps the rule; otherwise `why` in the service's words.
  bool (*holds)(const Destination& d, std::string* why);
  // The web API's refusal; null: the service's words after their "NAME: " part.
  const char* refusal;
};
// The first rule that `d` breaks among those whose field `judged` accepts (every one when it
// is null), with the service's words in `why`; null when it keeps them all.
const DestinationRule* brokenRule(const Destination& d, std::string* why,
                                  bool (*judged)(const char* field, const void* context) = nullptr,
                                  const void* context = nullptr);

// Whether a start replaces an instance that already runs what it would start.
enum class Apply {
  kIfChanged,  // what runs with the same configuration is left alone (a "set", a boot)
  kAlways,     // replaced all the same (an explicit start or restart command)
};
// Starts (or restarts) the instance for the stored destinations `all`; 0 once the new
// instance is up, or (kIfChanged) when the one that runs was started with the same
// configuration. Otherwise `reason` (when given) says why in the words of the log line.
int serviceStart(const std::vector<Destination>& all, const ServiceConfig& config,
                 std::string* reason = nullptr, Apply apply = Apply::kIfChanged);
// The same with destination 1 from the syslog client's settings as given and the further
// destinations of `config.destinationsFile`.
int serviceStart(const VexoSyslogSetting::Impl& settings, const ServiceConfig& config,
                 std::string* reason = nullptr);
// Stops the instance; 0 once none is left (also when none ran).
int serviceStop(const ServiceConfig& config);
// The running instance's pid, or 0 when none runs.
pid_t servicePid(const ServiceConfig& config);
// Start, stop or restart with `config`'s paths for the destinations `all` (a start or restart
// always replaces the instance); negative on failure. The outcome, with its reason, is kept
// for the status report.
int serviceCommand(const std::vector<Destination>& all, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config);
// The same with destination 1 from the syslog client's settings as given and the further
// destinations of `config.destinationsFile`.
int serviceCommand(const VexoSyslogSetting::Impl& settings, SYSLOG_SERVICE_ENABLE_CMD command,
                   const ServiceConfig& config);
// What "set" runs after its save: under the command lock, reads the settings file
// (`config.settingsFile`) and makes the instance what it says: started (or restarted) from
// it when its switch is on, stopped when it is off. `command` is what the caller asked for;
// it names the outcome when the file agrees. Every command reads the file under the lock
// that orders the commands, and every save comes before its own command, so the last
// command to run applies the last save: once every concurrent "set" has its reply, the
// instance forwards what the file says. Negative on failure.
int serviceApplyStored(SYSLOG_SERVICE_ENABLE_CMD command, const ServiceConfig& config);
// At device start: starts forwarding when the settings file at `settingsFile` has the switch
// on (a missing file is off), logs the outcome and keeps it for the status report. 0 when
// started or off; `outcome` says which, or why it did not start.
int serviceBoot(const std::string& settingsFile, const ServiceConfig& config, std::string* outcome);
// At the host's start (after it may have been killed in the middle of a "set"): under the
// command lock, compares what runs (an instance under its supervisor, with the configuration
// the stored settings render to) with what is stored, and starts, restarts or stops the
// instance when they differ; the outcome is kept for the status report when it acted. 0 when
// they agree or now agree; `outcome` says which, or why not.
int serviceReconcile(const ServiceConfig& config, std::string* outcome);
// The supervisor's command line for `config`: the program and every option, as the service
// starts it.
std::vector<std::string> supervisorCommandLine(const ServiceConfig& config);
// Reads such a command line (argv[0] the program) into `config`; false with `unknown` set
// at an option it does not know.
bool readSupervisorCommandLine(int argc, char** argv, ServiceConfig* config, std::string* unknown);

// Runs the supervisor (the program `supervisor` is): argv as the service starts it.
int runSupervisor(int argc, char** argv);

}  // namespace vexosyslog
