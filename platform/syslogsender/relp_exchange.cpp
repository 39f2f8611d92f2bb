// The client's side of one RELP session (relp_exchange.h): each command written as a frame,
// the server's "rsp" to it read back before the next.
#include "relp_exchange.h"

#include <string>

#include "sender_steps.h"
#include "vexo/clock.h"

namespace vexosyslog {
namespace {

// What the client offers at "open": the protocol version, who it is, and the one command it
// sends.
constexpr char kOpenOffers[] = "relp_version=0\nrelp_software=vexo-syslogclient\ncommands=syslog";
// A server's answer is small; one longer than this is no RELP answer.
constexpr size_t kLongestAnswer = 64 * 1024;

// Digits only, at most `most` of them; false otherwise.
bool digitsOf(const std::string& text, size_t most, long long* value) {
  if (text.empty() || text.size() > most) return false;
  long long parsed = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + (c - '0');
  }
  *value = parsed;
  return true;
}

// The server's text as a reason quotes it: printable, bounded.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 120)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : ' ');
  }
  return out;
}

std::string frameOf(long long txnr, const std::string& command, const std::string& data) {
  std::string frame = std::to_string(txnr) + " " + command + " " + std::to_string(data.size());
  if (!data.empty()) frame += " " + data;
  return frame + "\n";
}

// Sends command `txnr` and reads frames until the server's "rsp" to it; its data in
// `*answer`. False with `why` set.
bool exchange(RelpChannel* channel, std::string* buffer, long long txnr, const std::string& command,
              const std::string& data, const char* what, std::string* answer, std::string* why) {
  const long long deadline = vexo::monotonicMs() + kSendTimeoutMs;
  if (!channel->Write(frameOf(txnr, command, data), deadline, why)) return false;
  for (;;) {
    RelpFrame frame;
    const int taken = takeRelpFrame(buffer, &frame);
    if (taken < 0 || buffer->size() > kLongestAnswer) {
      *why = std::string("send error: the server's answer to ") + what + " is not RELP";
      return false;
    }
    if (taken == 0) {
      std::string readWhy;
      if (!channel->Read(buffer, deadline, &readWhy)) {
        // Said in the words of the step that was waiting: RELP's answer.
        *why = readWhy.rfind("send error: timed out", 0) == 0
                   ? std::string("send error: no RELP answer to ") + what + " within " +
                         std::to_string(kSendTimeoutMs / 1000) + " s"
                   : readWhy + " (before the server answered " + what + ")";
        return false;
      }
      continue;
    }
    if (frame.command == "serverclose") {
      *why =
          std::string("send error: the server closed the RELP session before it answered ") + what;
      return false;
    }
    if (frame.command != "rsp" || frame.txnr != txnr) continue;  // no other frame is ours
    *answer = frame.data;
    return true;
  }
}

// "200 OK..." is the one answer that takes a command.
bool accepted(const std::string& answer, const char* what, std::string* why) {
  if (answer.compare(0, 3, "200") == 0) return true;
  *why = std::string("send error: the server refused ") + what + ": " +
         printable(answer.substr(0, answer.find('\n')));
  return false;
}

}  // namespace

int takeRelpFrame(std::string* buffer, RelpFrame* frame) {
  // TXNR SP COMMAND SP DATALEN: three fields before the data.
  size_t fields[3] = {0, 0, 0};
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    const size_t end = buffer->find_first_of(field < 2 ? " " : " \n", at);
    if (end == std::string::npos) return buffer->size() - at > 32 ? -1 : 0;
    fields[field] = end;
    at = end + 1;
  }
  long long txnr = 0, length = 0;
  if (!digitsOf(buffer->substr(0, fields[0]), 9, &txnr) ||
      !digitsOf(buffer->substr(fields[1] + 1, fields[2] - fields[1] - 1), 9, &length)) {
    return -1;
  }
  const std::string command = buffer->substr(fields[0] + 1, fields[1] - fields[0] - 1);
  if (command.empty() || command.size() > 32) return -1;
  // DATALEN 0: the trailer follows at once; otherwise a blank, the data, then the trailer.
  size_t dataStart = fields[2] + 1;
  if (length == 0) {
    if ((*buffer)[fields[2]] != '\n') return -1;
  } else if ((*buffer)[fields[2]] != ' ') {
    return -1;
  }
  const size_t trailer = length == 0 ? fields[2] : dataStart + static_cast<size_t>(length);
  if (buffer->size() <= trailer) return 0;
  if ((*buffer)[trailer] != '\n') return -1;
  frame->txnr = txnr;
  frame->command = command;
  frame->data =
      length == 0 ? std::string() : buffer->substr(dataStart, static_cast<size_t>(length));
  buffer->erase(0, trailer + 1);
  return 1;
}

bool sendRecordOverRelp(RelpChannel* channel, const std::string& record, std::string* why) {
  std::string buffer, answer;
  if (!exchange(channel, &buffer, 1, "open", kOpenOffers, "RELP's open", &answer, why) ||
      !accepted(answer, "RELP's open", why)) {
    return false;
  }
  if (!exchange(channel, &buffer, 2, "syslog", record, "the record", &answer, why) ||
      !accepted(answer, "the record", why)) {
    return false;
  }
  // The record is acknowledged: a close that is not answered loses nothing.
  exchange(channel, &buffer, 3, "close", "", "close", &answer, why);
  why->clear();
  return true;
}

}  // namespace vexosyslog
