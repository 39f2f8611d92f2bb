// Reading rsyslog's own messages about a connection (engine_messages.h).
#include "engine_messages.h"

#include <stdlib.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "names.h"

namespace vexosyslog {

// A message of rsyslog's as the status quotes it: without its "[v8... try https://...]"
// tail, printable, bounded.
std::string messageText(const std::string& line) {
  std::string text = line.substr(0, line.rfind(" [v8."));
  text.erase(0, text.find_first_not_of(' '));
  std::string out;
  for (char c : text.substr(0, 300)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

// Which messages are failures of the way to the server, most telling first: a certificate
// that was refused says more than the failed handshake that follows it.
int failureRank(const std::string& message) {
  if (message.find(kNoSpaceText) != std::string::npos) return 5;  // records go, uncounted
  if (message.find("Certificate error") != std::string::npos ||
      message.find("not permitted to talk to") != std::string::npos) {
    return 4;  // which certificate, and why
  }
  if (message.find("certificate") != std::string::npos) return 3;
  if (message.find("TLS session terminated") != std::string::npos ||
      message.find("Handshake failed") != std::string::npos) {
    return 2;
  }
  if (message.find("cannot connect to") != std::string::npos ||
      message.find("Connection refused") != std::string::npos ||
      message.find("error sending") != std::string::npos ||
      message.find("cannot resolve hostname") != std::string::npos ||
      message.find("could not get addrinfo") != std::string::npos) {
    return 1;
  }
  return 0;
}

// The TLS driver's lines that name no server or the host alone (the refused certificate, the
// library's error stack, a name or fingerprint not permitted): they belong to the connection whose
// end the next "remote syslog server 'HOST'" line names.
bool namesNoServer(const std::string& message) {
  return message.find("Certificate error") != std::string::npos ||
         message.find("not permitted to talk to") != std::string::npos ||
         message.find("SSL_ERROR") != std::string::npos ||
         message.find("OpenSSL Error Stack") != std::string::npos;
}

namespace {

// The text after `label` in `message` up to the first of `ends` (or its end), printable and
// bounded as the status quotes it; empty when `label` is not there.
std::string wordsAfter(const std::string& message, const std::string& label,
                       std::initializer_list<const char*> ends) {
  const size_t at = message.find(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  size_t end = message.size();
  for (const char* e : ends) end = std::min(end, message.find(e, start));
  std::string text = messageText(message.substr(start, end - start));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// The server's certificate as the TLS driver's message names it: the subject of a name that
// is not permitted ("not permitted to talk to name: SUBJECT;"), the fingerprint that is not
// pinned ("not permitted to talk to SHA1:..."), the certificate that did not verify ("Certificate
// error at depth: 0 issuer = I subject = S err ..."; at depth 1, its issuer's).
void notePeerCertificate(const std::string& message, Failure* failure) {
  const std::string name = wordsAfter(message, "not permitted to talk to name: ", {";"});
  if (!name.empty()) failure->peerSubject = name;
  const std::string pinned = wordsAfter(message, "not permitted to talk to SHA", {" ", ";"});
  if (!pinned.empty()) failure->peerFingerprint = "SHA" + pinned;
  if (message.find("Certificate error at depth:") == std::string::npos) return;
  const std::string depth = wordsAfter(message, "at depth: ", {" "});
  const std::string issuer = wordsAfter(message, "issuer  = ", {"  ", "#012"});
  const std::string subject = wordsAfter(message, "subject = ", {"  ", " err ", "#012"});
  if (depth == "0") {
    failure->peerSubject = subject;
    failure->peerIssuer = issuer;
  } else if (depth == "1" && failure->peerIssuer.empty()) {
    failure->peerIssuer = subject;
  }
}

long long noSpaceSince(const std::string& messages, const std::string& workDir,
                       const std::string& name) {
  const std::string file = "'" + workDir + "/" + name + ".";
  for (size_t at = messages.find(kNoSpaceText); at != std::string::npos;
       at = messages.find(kNoSpaceText, at + 1)) {
    const size_t line = messages.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    const size_t named = messages.find(file, begin);
    if (named == std::string::npos || named > at) continue;
    return atoll(messages.c_str() + begin);
  }
  return 0;
}

// Lines "SECONDS TAG: MESSAGE".
Failure lastFailureIn(const std::string& text, const MessageSubject& of) {
  // A message about one destination names one of its actions or its server: "host:port", or
  // the host alone in quotes, as the name lookup ("cannot resolve hostname 'HOST'") and the
  // TLS driver ("remote syslog server 'HOST'") name it. Two destinations on one host at two
  // ports share those.
  const std::string quotedHost = "'" + of.peer.substr(0, of.peer.rfind(':')) + "'";
  auto concerns = [&of, &quotedHost](const std::string& message) {
    if (of.peer.empty()) return true;
    for (const std::string& name : of.actions) {
      if (message.find("'" + name + "'") != std::string::npos) return true;
    }
    // Its queues' files: "file 'DIR/NAME.00000002'[7] write error".
    for (const std::string& file : of.files) {
      if (message.find("/" + file + ".") != std::string::npos) return true;
    }
    return message.find(of.peer) != std::string::npos ||
           message.find(quotedHost) != std::string::npos;
  };
  // Whether it names this destination alone: one of its actions, or its server with the port.
  auto namesThisOne = [&of](const std::string& message) {
    if (of.peer.empty()) return true;
    for (const std::string& name : of.actions) {
      if (message.find("'" + name + "'") != std::string::npos) return true;
    }
    return message.find(of.peer) != std::string::npos;
  };
  Failure failure;
  size_t start = 0;
  int rank = 0;
  // `alone`: the message was this destination's alone (the refused certificate is named only
  // then: destinations on one host share the host's lines).
  auto consider = [&failure, &rank](long long when, const std::string& message, bool alone) {
    const int r = failureRank(message);
    if (r == 0) return;
    if (alone) notePeerCertificate(message, &failure);
    if (failure.since == 0) failure.since = when;
    // Within one second the most telling message wins; a later second's failure is newer.
    if (when > failure.time || r >= rank) {
      failure.reason = messageText(message);
      rank = when > failure.time ? r : std::max(rank, r);
      failure.time = when;
    }
  };
  // The TLS driver's lines that name no server, until the line that names it.
  std::vector<std::pair<long long, std::string>> held;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    char* rest = nullptr;
    const long long when = strtoll(line.c_str(), &rest, 10);
    if (rest == line.c_str() || *rest != ' ') continue;
    const std::string message = line.substr(static_cast<size_t>(rest - line.c_str()) + 1);
    if (!of.peer.empty() && namesNoServer(message)) {
      held.emplace_back(when, message);
      continue;
    }
    if (!concerns(message)) {
      // Another server's connection ended, or another destination's action was suspended:
      // what was held was its.
      if (message.find("remote syslog server") != std::string::npos ||
          message.find("action '") != std::string::npos) {
        held.clear();
      }
      continue;
    }
    if (message.find("resumed (module") != std::string::npos) {
      failure = Failure();
      rank = 0;
      held.clear();
      continue;
    }
    const bool alone = namesThisOne(message);
    for (const auto& [heldWhen, heldMessage] : held) consider(heldWhen, heldMessage, alone);
    held.clear();
    consider(when, message, alone);
  }
  return failure;
}

}  // namespace vexosyslog
