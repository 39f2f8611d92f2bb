// The test record: what it says, its BSD (RFC 3164) and IETF (RFC 5424) forms, and how it
// is framed on a stream. See docs/test-record.md.
#pragma once

#include <sys/time.h>

#include <string>

#include "transport.h"

namespace vexosyslog {

// The record's APP-NAME (IETF) and TAG (BSD): the device's syslog client.
inline constexpr char kTestRecordApp[] = "vexo-syslogclient";
// Facility user (1), severity notice (5).
inline constexpr int kTestRecordPri = 1 * 8 + 5;
// RFC 3164's bound on a BSD record.
inline constexpr size_t kBsdRecordMax = 1024;

// The host name as a record field: printable ASCII without blanks, 1 to 255 bytes; every
// other byte becomes '_', and an empty name becomes "-" (NILVALUE).
std::string recordHostName(const std::string& hostName);

// The test record of `hostName` (made a record field first; BSD drops its domain) at `when` in the
// local time zone, with `pid` as PROCID. BSD: "<13>Mmm dd hh:mm:ss HOST vexo-syslogclient: MSG", at
// most 1024 bytes. IETF: "<13>1 YYYY-MM-DDThh:mm:ss.uuuuuu+hh:mm HOST vexo-syslogclient PID - -
// MSG".
std::string testRecord(bool ietf, const std::string& hostName, const struct timeval& when, int pid);

// The record as it goes on the wire: as it is (None), followed by LF (LineFeed), or
// preceded by its length in bytes and a space (OctetCounted).
std::string frameRecord(const std::string& record, Framing framing);

}  // namespace vexosyslog
