// Processes for the platform's services: a program run with a bound and its output kept,
// and what /proc says of a process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexo {

// runProgram's answer when the child was reaped elsewhere (SIGCHLD ignored, another
// waitpid) and its exit status is unknown.
constexpr int kStatusUnknown = -2;

// Runs a program with an argument vector (no shell) and waits at most `timeoutMs`.
// Its standard output and error are collected in `output`. Returns its exit status, -1
// when it could not run, died from a signal or was ended for taking too long, or
// kStatusUnknown.
int runProgram(const std::vector<std::string>& args, int timeoutMs, std::string* output);

// How a child ended, in words: "exited with status 1", "killed by signal 9 (Killed)".
std::string exitText(int status);

// Alive: exists and is not a zombie.
bool isAlive(pid_t pid);
// The parent of `pid`, or 0.
pid_t parentOf(pid_t pid);
// The arguments `pid` runs with.
std::vector<std::string> commandLineOf(pid_t pid);
// Waits at most `ms` for `pid` to be gone; false when it is still alive.
bool waitGone(pid_t pid, int ms);

}  // namespace vexo
