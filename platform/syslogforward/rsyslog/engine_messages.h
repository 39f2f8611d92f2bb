// rsyslog's own messages about a connection, as the status reads them: how telling a failure
// is, which TLS driver lines name no server, and the server's certificate that a refusal names.
#pragma once

#include <string>
#include <vector>

#include "engine_figures.h"

namespace vexosyslog {

// A message as the status quotes it: without its "[v8... try https://...]" tail, printable,
// bounded.
std::string messageText(const std::string& line);
// How telling a failure of the way to the server `message` is: 0 none, up to 4 (a refused
// certificate), 5 for a queue's file that could not be written for want of space.
int failureRank(const std::string& message);
// The TLS driver's lines that name no server, or its host alone (a name or fingerprint not
// permitted); they belong to the connection that the next line naming one names.
bool namesNoServer(const std::string& message);
// The server's certificate as `message` names it, into `failure` (what it does not name is
// left as it was).
void notePeerCertificate(const std::string& message, Failure* failure);

// Whose messages a destination's are: its actions' names, its queues' file names, and its
// server as rsyslog's messages name it ("host:port"; empty: every message is its).
struct MessageSubject {
  std::vector<std::string> actions;
  std::vector<std::string> files;
  std::string peer;
};
// The last failure that rsyslog's messages in `text` (lines "SECONDS MESSAGE") say of `of`'s
// way to its server, cleared by a later "resumed" of one of its actions.
Failure lastFailureIn(const std::string& text, const MessageSubject& of);
// The time of the first of rsyslog's messages in `messages` that it could not write to a file
// of the queue `name` in `workDir` for want of space; 0: none.
long long noSpaceSince(const std::string& messages, const std::string& workDir,
                       const std::string& name);

}  // namespace vexosyslog
