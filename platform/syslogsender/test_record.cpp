// The test record's text: BSD and IETF forms and stream framing.
#include "test_record.h"

#include <stdio.h>
#include <time.h>

#include <string>

namespace vexosyslog {

std::string recordHostName(const std::string& hostName) {
  std::string out;
  // Bytes of 0x80 and above fail this test whether char is signed or not, so a two-byte UTF-8
  // letter becomes "__".
  for (char c : hostName.substr(0, 255)) out.push_back(c > 32 && c < 127 ? c : '_');
  return out.empty() ? "-" : out;
}

// In the BSD form a name without a dot stays whole, because find gives npos, while ".lan" is cut
// to nothing and becomes "-".
std::string testRecord(bool ietf, const std::string& hostName, const struct timeval& when,
                       int pid) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A BSD record carries the host name without its domain (RFC 3164, 4.1.2).
  const std::string host = recordHostName(ietf ? hostName : hostName.substr(0, hostName.find('.')));
  // Uses the cleaned host, so no line feed from the name can end a LineFeed frame early.
  const std::string msg = "Test message from the syslog client of " + host + ".";
  struct tm local;
  time_t seconds = when.tv_sec;
  localtime_r(&seconds, &local);
  char stamp[64];
  if (!ietf) {
    // Mmm dd hh:mm:ss, the day padded with a space, month names independent of the locale.
    snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string record = "<" + std::to_string(kTestRecordPri) + ">" + stamp + " " + host + " " +
                         kTestRecordApp + ": " + msg;
    return record.substr(0, kBsdRecordMax);
  }
  // Minutes east of UTC. The sign is printed separately, since -30 minutes has an hour part of 0
  // that would lose it: -12600 s gives -210, then "-03:30".
  const long offset = local.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02ld:%02ld",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<long>(when.tv_usec), offset < 0 ? '-' : '+', absOffset / 60,
           absOffset % 60);
  return "<" + std::to_string(kTestRecordPri) + ">1 " + stamp + " " + host + " " + kTestRecordApp +
         " " + std::to_string(pid) + " - - " + msg;
}

std::string frameRecord(const std::string& record, Framing framing) {
  switch (framing) {
    case Framing::None:
      return record;
    case Framing::LineFeed:
      return record + "\n";
    case Framing::OctetCounted:
      // The count covers the record alone, not itself or the space: "hello" goes out as "5 hello".
      return std::to_string(record.size()) + " " + record;
  }
  // Reached only when framing holds none of the values above.
  return record;
}

}  // namespace vexosyslog
