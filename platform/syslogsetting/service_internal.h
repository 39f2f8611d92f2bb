// What the forwarding service's parts share inside the settings library: process and file
// helpers, the small key=value state files, and the names of the files in its state directory.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "service.h"

namespace vexosyslog {

// Files of the state directory.
inline constexpr char kSupervisorState[] = "supervisor";  // written by the supervisor
inline constexpr char kInstanceTarget[] = "target";       // the running instance's target
inline constexpr char kLastCommand[] = "last-command";
inline constexpr char kLastTest[] = "last-test";  // written by the test record sender
inline constexpr char kStatsLog[] = "impstats.json";  // rsyslog's own statistics
inline constexpr char kStatsPrevious[] = "impstats.prev.json";
// Above this size the supervisor moves the statistics aside and starts the file anew.
inline constexpr long kStatsLogMax = 32 * 1024;

void pauseMs(int ms);
long long monotonicMs();
std::string directoryOf(const std::string& path);
bool makeDirectories(const std::string& dir, mode_t mode);
std::string readSmallFile(const std::string& path);
// Alive: exists and is not a zombie.
bool isAlive(pid_t pid);
// The parent of `pid`, or 0.
pid_t parentOf(pid_t pid);
// The arguments `pid` runs with.
std::vector<std::string> commandLineOf(pid_t pid);
bool waitGone(pid_t pid, int ms);

// A key=value file: one pair a line; line breaks in values become blanks.
using KeyValues = std::map<std::string, std::string>;
KeyValues readKeyValues(const std::string& path);
// Written whole to a temporary file and renamed into place.
bool writeKeyValues(const std::string& path, const KeyValues& values);
long long numberOf(const KeyValues& values, const std::string& key);

std::string statePath(const ServiceConfig& config, const char* name);

// The supervisor of this service (its pid from its state file, alive, running with this
// service's pid file), or 0.
pid_t supervisorPid(const ServiceConfig& config);

// Stops the instance `pid` as a stop does: waits for its input socket to be read, SIGTERM,
// SIGKILL after the bound. False when it could not be ended.
bool stopInstance(pid_t pid, const ServiceConfig& config);

// How a child ended, in words: "exited with status 1", "killed by signal 9 (Killed)".
std::string exitText(int status);

}  // namespace vexosyslog
