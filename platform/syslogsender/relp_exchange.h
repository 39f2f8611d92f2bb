// The test record over RELP, the client's side of one session as the RELP protocol has
// it: "open" (offering the syslog command), one "syslog" frame, "close", each answered by
// the server's "rsp" before the next is sent. Over any channel: the plain sender's socket or
// the TLS half's connection.
#pragma once

#include <string>

namespace vexosyslog {

// Where a RELP exchange reads and writes. Both false with `why` set ("send error: ...") when
// the step cannot be taken before `deadline` (monotonic milliseconds).
class RelpChannel {
 public:
  virtual ~RelpChannel() = default;
  // Writes all of `data`.
  virtual bool Write(const std::string& data, long long deadline, std::string* why) = 0;
  // Appends what the server sent next (at least one byte) to `into`; false also when the
  // server ended the connection (`why` then says so).
  virtual bool Read(std::string* into, long long deadline, std::string* why) = 0;
};

// The server's answer to one command, or why there is none: a whole frame is
// "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
struct RelpFrame {
  long long txnr = 0;
  std::string command, data;
};
// Takes one whole frame off the front of `buffer`: 1 taken, 0 not whole yet, -1 malformed.
int takeRelpFrame(std::string* buffer, RelpFrame* frame);

// One RELP session that sends `record` (as it is: a RELP frame needs no framing of its own)
// and closes. True once the server acknowledged the record with "200"; false with `why` set
// ("send error: ...": the step where the record was not taken, as the other transports say).
bool sendRecordOverRelp(RelpChannel* channel, const std::string& record, std::string* why);

}  // namespace vexosyslog
