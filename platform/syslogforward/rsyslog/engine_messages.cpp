// Reading rsyslog's own messages about a connection (engine_messages.h).
#include "engine_messages.h"

#include <algorithm>
#include <initializer_list>
#include <string>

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

}  // namespace vexosyslog
